#include "design/tensor.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "basis/cr.h"
#include "common/format.h"
#include "common/numeric.h"
#include "design/covariates.h"
#include "design/sizes.h"
#include "linalg/lapack.h"
#include "linalg/products.h"
#include "transform/centring.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::MatrixView;

// A ⊗ B: entry (r·B.rows + i, c·B.cols + j) = A(r, c)·B(i, j). With an
// identity factor, S_a ⊗ I acts on every margin-b slice and I ⊗ S_b is block
// diagonal.
Matrix kronecker(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows * b.rows, a.cols * b.cols);
  for (std::size_t r = 0; r < a.rows; ++r)
    for (std::size_t c = 0; c < a.cols; ++c)
      for (std::size_t i = 0; i < b.rows; ++i)
        for (std::size_t j = 0; j < b.cols; ++j) out(r * b.rows + i, c * b.cols + j) = a(r, c) * b(i, j);
  return out;
}

Matrix centred_penalty(const Matrix& z, const Matrix& p) {
  return linalg::multiply(linalg::multiply(z.view().transposed(), p), z);
}

// Rows of the margins' bases, and of their row Kronecker product, held at a
// time: small enough to stay in cache on their way through the centring.
constexpr std::size_t kTensorBlockRows = 512;

// One margin of the term: its knots, how rows are placed among them and
// their basis rows evaluated, and each row's place for the compact form.
struct TensorMargin {
  basis::CrBasis knots;
  CompactMargin margin;
};

Result<TensorMargin> tensor_margin(MatrixView x, std::uint64_t col, std::uint64_t k) {
  // The sort's n doubles become the positions.
  linalg::Vector storage;
  KAVRI_TRY(basis::CrBasis knots, basis::place_cr_knots(column_vector(x, col), k, storage));
  const MarginLocator locator(knots.knots);
  storage.resize(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) storage[i] = locator.place(x(i, col)).position;
  CompactMargin margin{locator.spacing(), std::move(storage)};
  return TensorMargin{std::move(knots), std::move(margin)};
}

// A margin as its rows are read: covariate column, knots and each row's
// place among them.
struct MarginRows {
  std::uint64_t col;
  linalg::VectorView knots;
  const CompactMargin& margin;
};

// Rows [first, first + rows) of a margin's raw basis into `raw`, bit for
// bit the rows of `basis::cr_basis_matrix`; a row inside the knots has its
// interval read off its position.
void margin_block(const basis::CrRowEvaluator& evaluator, const MarginRows& m, MatrixView x, std::size_t first,
                  std::size_t rows, Matrix& raw) {
  const double lowest = m.knots[0], highest = m.knots[m.knots.size - 1];
  raw.rows = rows;
  raw.cols = evaluator.k();
  raw.data.resize(rows * raw.cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = x(first + r, m.col);
    if (v < lowest || v > highest) {
      evaluator.row(v, raw.row(r));
    } else {
      evaluator.row_in_interval(v, margin_interval(m.margin, m.knots, first + r, v), raw.row(r));
    }
  }
}

basis::CrRowEvaluator evaluator_of(linalg::VectorView knots) {
  return basis::CrRowEvaluator(basis::CrBasis{.knots = knots.to_vector(), .k = knots.size});
}

// Visits the term's raw rows a block at a time: body(first, a, b) with the
// margins' bases of rows [first, first + a.rows).
template <class Body>
void for_each_margin_block(MatrixView x, const MarginRows& ma, const MarginRows& mb, Body&& body) {
  const basis::CrRowEvaluator ea = evaluator_of(ma.knots), eb = evaluator_of(mb.knots);
  Matrix a, b;
  for (std::size_t first = 0; first < x.rows; first += kTensorBlockRows) {
    const std::size_t rows = std::min(kTensorBlockRows, x.rows - first);
    margin_block(ea, ma, x, first, rows, a);
    margin_block(eb, mb, x, first, rows, b);
    body(first, a, b);
  }
}

// The column sums of the rows' Kronecker product, each added in row order
// as `transform::sum_to_zero_centring` adds them over the whole product.
linalg::Vector kronecker_column_sums(MatrixView x, const MarginRows& ma, const MarginRows& mb) {
  const std::size_t k_a = ma.knots.size, k_b = mb.knots.size;
  linalg::Vector sums(k_a * k_b, 0.0);
  for_each_margin_block(x, ma, mb, [&](std::size_t, const Matrix& a, const Matrix& b) {
    for (std::size_t r = 0; r < a.rows; ++r) {
      const double* ra = a.row(r);
      const double* rb = b.row(r);
      for (std::size_t ia = 0; ia < k_a; ++ia) {
        const double va = ra[ia];
        double* s = sums.data() + ia * k_b;
        for (std::size_t ib = 0; ib < k_b; ++ib) s[ib] += va * rb[ib];
      }
    }
  });
  return sums;
}

// Visits (B_a ⊙ B_b)·Z a block of rows at a time, body(first, block), each
// row as `row_kronecker` and `linalg::multiply_by_rows` make it over all
// rows at once.
template <class Body>
void for_each_centred_block(MatrixView x, const MarginRows& ma, const MarginRows& mb, const Matrix& z, Body&& body) {
  Matrix raw, centred;
  for_each_margin_block(x, ma, mb, [&](std::size_t first, const Matrix& a, const Matrix& b) {
    row_kronecker_into(a, b, raw);
    linalg::multiply_by_rows_into(raw, z, centred);
    body(first, centred);
  });
}

// The block, every entry written once into reserved storage: a matrix made
// at its size would first be zero-filled.
Matrix centred_tensor_basis(MatrixView x, const MarginRows& ma, const MarginRows& mb, const Matrix& z) {
  Matrix out;
  out.rows = x.rows;
  out.cols = z.cols;
  out.data.reserve(x.rows * z.cols);
  for_each_centred_block(x, ma, mb, z, [&](std::size_t, const Matrix& block) {
    out.data.insert(out.data.end(), block.data.begin(), block.data.end());
  });
  assert(out.data.size() == x.rows * z.cols);
  return out;
}

}  // namespace

Result<Matrix> rescale_tensor_penalty(Matrix s) {
  auto eig = linalg::eigh(s);
  if (!eig) return linalg_error("eigh failed in tensor penalty rescale: " + eig.error().text());
  const double lambda_max = common::nan_ignoring_max(eig->values, 0.0);
  if (lambda_max > 0.0)
    for (double& v : s.data) v /= lambda_max;
  return s;
}

Matrix row_kronecker(MatrixView a, MatrixView b) {
  Matrix out;
  row_kronecker_into(a, b, out);
  return out;
}

void row_kronecker_into(MatrixView a, MatrixView b, Matrix& out) {
  assert(b.rows >= a.rows);
  assert(out.data.empty() || (out.data.data() != a.data && out.data.data() != b.data));
  const std::size_t m_a = a.cols, m_b = b.cols;
  out.rows = a.rows;
  out.cols = m_a * m_b;
  // Every entry is written below; a reused buffer keeps its storage.
  out.data.resize(out.rows * out.cols);
  for (std::size_t i = 0; i < a.rows; ++i) {
    double* row = out.row(i);
    for (std::size_t ia = 0; ia < m_a; ++ia) {
      const double va = a(i, ia);
      for (std::size_t ib = 0; ib < m_b; ++ib) row[ia * m_b + ib] = va * b(i, ib);
    }
  }
}

Result<TensorTerm> build_tensor_term(MatrixView x, std::uint64_t col_a, std::uint64_t col_b, std::uint64_t k_a,
                                     std::uint64_t k_b, TermBlock block) {
  if (col_a == col_b)
    return invalid_parameter("Tensor term must have distinct margin columns (got col_a == col_b == " +
                             common::format_count(col_a) + ")");
  const std::optional<std::uint64_t> k_total = common::checked_mul(k_a, k_b);
  if (!k_total)
    return invalid_parameter("Tensor term: k_a = " + common::format_count(k_a) + " and k_b = " +
                             common::format_count(k_b) + " give too many basis functions");
  const std::uint64_t k = *k_total, n = x.rows;
  // Every matrix the term may allocate, margins included (k_b = 0 leaves K
  // = 0 and says nothing about k_a).
  const std::initializer_list<MatrixShape> shapes = {{k_a, k_a}, {k_b, k_b}, {n, k_a}, {n, k_b}, {k, k}, {n, k}};
  for (const MatrixShape& s : shapes) KAVRI_TRY_VOID(require_matrix_fits("Tensor term", s.rows, s.cols));
  KAVRI_TRY_VOID(require_finite_column(x, col_a));
  KAVRI_TRY_VOID(require_finite_column(x, col_b));

  return naming_allocation_failure("Tensor term", largest_shape(shapes), [&]() -> Result<TensorTerm> {
    KAVRI_TRY(TensorMargin ma, tensor_margin(x, col_a, k_a));
    KAVRI_TRY(TensorMargin mb, tensor_margin(x, col_b, k_b));
    KAVRI_TRY(const Matrix s_a, rescale_tensor_penalty(std::move(basis::cr_penalty(ma.knots.knots).back())));
    KAVRI_TRY(const Matrix s_b, rescale_tensor_penalty(std::move(basis::cr_penalty(mb.knots.knots).back())));

    const MarginRows rows_a{col_a, ma.knots.knots, ma.margin}, rows_b{col_b, mb.knots.knots, mb.margin};
    Matrix z = transform::constraint_null_space(kronecker_column_sums(x, rows_a, rows_b));
    Matrix basis = block == TermBlock::Formed ? centred_tensor_basis(x, rows_a, rows_b, z) : Matrix(0, z.cols);
    std::array<Matrix, 2> penalties{centred_penalty(z, kronecker(s_a, Matrix::identity(k_b))),
                                    centred_penalty(z, kronecker(Matrix::identity(k_a), s_b))};
    return TensorTerm{
        .basis = std::move(basis),
        .penalties = std::move(penalties),
        .predictor = TensorPredictor{.col_a = col_a,
                                     .col_b = col_b,
                                     .bs_a = MarginBasis::Cr,
                                     .bs_b = MarginBasis::Cr,
                                     .knots_a = std::move(ma.knots.knots),
                                     .knots_b = std::move(mb.knots.knots),
                                     .xp_a = Matrix::identity(k_a),
                                     .xp_b = Matrix::identity(k_b),
                                     .centring = std::move(z)},
        .margins = {std::move(ma.margin), std::move(mb.margin)},
    };
  });
}

void write_tensor_rows(MatrixView x, const TensorPredictor& term, const CompactMargin& margin_a,
                       const CompactMargin& margin_b, Matrix& out, std::size_t start) {
  assert(out.rows == x.rows && start + term.centring.cols <= out.cols);
  const MarginRows rows_a{term.col_a, term.knots_a, margin_a}, rows_b{term.col_b, term.knots_b, margin_b};
  for_each_centred_block(x, rows_a, rows_b, term.centring, [&](std::size_t first, const Matrix& block) {
    for (std::size_t r = 0; r < block.rows; ++r)
      std::copy(block.row(r), block.row(r) + block.cols, out.row(first + r) + start);
  });
}

}  // namespace kavri::design
