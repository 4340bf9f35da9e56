#include "design/predictor_matrix.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "basis/cr.h"
#include "common/format.h"
#include "design/covariates.h"
#include "design/re.h"
#include "design/sizes.h"
#include "design/tensor.h"
#include "linalg/products.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::MatrixView;

std::string count(std::uint64_t v) { return common::format_count(v); }

// Room for the n × w block and the n × (w + 1) result; w + 1 cannot wrap
// once w itself fits.
Result<void> require_block_fits(std::string_view record, std::uint64_t n, std::uint64_t w) {
  KAVRI_TRY_VOID(require_matrix_fits(record, n, w));
  return require_matrix_fits(record, n, w + 1);
}

// The checks both spline records share, before anything is evaluated.
Result<basis::CrBasis> checked_spline(std::string_view record, const linalg::Vector& knots, const Matrix& centring,
                                      MatrixView x_new) {
  KAVRI_TRY_VOID(require_a_column(x_new, "x_new"));
  KAVRI_TRY(basis::CrBasis basis, basis::validate_cr_knots(knots));
  KAVRI_TRY_VOID(require_stored_rows(record, "centring", centring, basis.k, "one per knot"));
  KAVRI_TRY_VOID(require_matrix_fits(record, x_new.rows, basis.k));
  KAVRI_TRY_VOID(require_block_fits(record, x_new.rows, centring.cols));
  return basis;
}

// `m` shaped rows × cols; storage large enough already is kept.
void reshape(Matrix& m, std::size_t rows, std::size_t cols) {
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
}

// The spline basis rows at column `col` of rows [first, first + n) of x.
void basis_rows(const basis::CrRowEvaluator& evaluator, MatrixView x, std::uint64_t col, std::uint64_t first,
                std::uint64_t n, Matrix& out) {
  reshape(out, n, evaluator.k());
  for (std::size_t r = 0; r < n; ++r) evaluator.row(x(first + r, col), out.row(r));
}

// B·Z of a "cr" spline at column 0 of x, times V too for "cr_stable".
struct SplineRows {
  MatrixView x;
  basis::CrRowEvaluator evaluator;
  const Matrix* centring;
  const Matrix* reparam_v;  // null for "cr"
  Matrix basis, centred;

  std::uint64_t width() const { return reparam_v ? reparam_v->cols : centring->cols; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    basis_rows(evaluator, x, 0, first, n, basis);
    if (reparam_v == nullptr) return linalg::multiply_by_rows_into(basis, *centring, out, ld);
    linalg::multiply_by_rows_into(basis, *centring, centred);
    linalg::multiply_by_rows_into(centred, *reparam_v, out, ld);
  }
};

// The level indicators of column 0 of x.
struct LevelRows {
  MatrixView x;
  const std::vector<double>* levels;

  std::uint64_t width() const { return levels->size(); }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) const {
    const std::size_t w = levels->size();
    for (std::size_t r = 0; r < n; ++r) {
      double* row = out + r * ld;
      std::fill(row, row + w, 0.0);
      const std::size_t l = re_level_index(*levels, x(first + r, 0));
      if (l < w) row[l] = 1.0;
    }
  }
};

// R·Z with R the row-wise Kronecker product of the margin bases, each times
// its `xp` matrix.
struct TensorRows {
  MatrixView x;
  const TensorPredictor* predictor;
  basis::CrRowEvaluator margin_a, margin_b;
  Matrix raw_a, raw_b, a, b, product;

  std::uint64_t width() const { return predictor->centring.cols; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    basis_rows(margin_a, x, predictor->col_a, first, n, raw_a);
    linalg::multiply_by_rows_into(raw_a, predictor->xp_a, a);
    basis_rows(margin_b, x, predictor->col_b, first, n, raw_b);
    linalg::multiply_by_rows_into(raw_b, predictor->xp_b, b);
    row_kronecker_into(a, b, product);
    linalg::multiply_by_rows_into(product, predictor->centring, out, ld);
  }
};

// The terms side by side, term i from column starts[i] of the predictor's
// own columns.
struct AdditiveRows {
  std::vector<PredictorRows::Term> terms;
  std::vector<std::uint64_t> starts;
  std::uint64_t columns = 0;

  std::uint64_t width() const { return columns; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld);
};

}  // namespace

struct PredictorRows::Term {
  std::variant<SplineRows, LevelRows, TensorRows, AdditiveRows> rows;

  std::uint64_t width() const {
    return std::visit([](const auto& r) { return r.width(); }, rows);
  }
  // Rows [first, first + n) of the columns, row r at out + r·ld.
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    std::visit([&](auto& r) { r.fill(first, n, out, ld); }, rows);
  }
};

namespace {

void AdditiveRows::fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
  for (std::size_t i = 0; i < terms.size(); ++i) terms[i].fill(first, n, out + starts[i], ld);
}

Result<PredictorRows::Term> prepare_term(const Predictor& predictor, MatrixView x_new);

struct Prepare {
  MatrixView x_new;

  Result<PredictorRows::Term> operator()(const CrPredictor& p) const {
    KAVRI_TRY(const basis::CrBasis basis, checked_spline("CrPredictor", p.knots, p.centring, x_new));
    return PredictorRows::Term{SplineRows{x_new, basis::CrRowEvaluator(basis), &p.centring, nullptr, {}, {}}};
  }
  Result<PredictorRows::Term> operator()(const CrStablePredictor& p) const {
    constexpr std::string_view kRecord = "CrStablePredictor";
    KAVRI_TRY(const basis::CrBasis basis, checked_spline(kRecord, p.knots, p.centring, x_new));
    KAVRI_TRY_VOID(require_stored_rows(kRecord, "reparam_v", p.reparam_v, p.centring.cols,
                                       "one per column of centring"));
    KAVRI_TRY_VOID(require_block_fits(kRecord, x_new.rows, p.reparam_v.cols));
    return PredictorRows::Term{
        SplineRows{x_new, basis::CrRowEvaluator(basis), &p.centring, &p.reparam_v, {}, {}}};
  }
  Result<PredictorRows::Term> operator()(const RePredictor& p) const {
    KAVRI_TRY_VOID(require_a_column(x_new, "x_new"));
    KAVRI_TRY_VOID(require_block_fits("RePredictor", x_new.rows, p.levels.size()));
    return PredictorRows::Term{LevelRows{x_new, &p.levels}};
  }
  Result<PredictorRows::Term> operator()(const AdditivePredictor& p) const {
    const std::uint64_t n = x_new.rows, d = x_new.cols;
    const std::size_t n_terms = p.term_predictors.size();
    AdditiveRows rows;
    rows.terms.reserve(n_terms);
    rows.starts.reserve(n_terms);
    std::uint64_t q = 1;
    for (std::size_t i = 0; i < n_terms; ++i) {
      if (i >= p.cols_used.size())
        return invalid_parameter("AdditivePredictor: term " + count(i) + " has no cols_used entry (" +
                                 count(p.cols_used.size()) + " entries for " + count(n_terms) + " terms)");
      const std::vector<std::uint64_t>& cols = p.cols_used[i];
      for (std::uint64_t c : cols)
        if (c >= d)
          return invalid_parameter("AdditivePredictor: term " + count(i) + " expects column " + count(c) +
                                   " but x has only " + count(d) + " columns");
      const Predictor& term = p.term_predictors[i];
      MatrixView input = x_new;
      if (!term.is<TensorPredictor>()) {
        if (cols.empty())
          return invalid_parameter("AdditivePredictor: term " + count(i) + " has an empty cols_used entry");
        input = column_matrix(x_new, cols.front());
      }
      KAVRI_TRY(PredictorRows::Term t, prepare_term(term, input));
      rows.starts.push_back(q - 1);
      // Checked at every step, so q cannot wrap.
      q += t.width();
      KAVRI_TRY_VOID(require_matrix_fits("AdditivePredictor", n, q));
      rows.terms.push_back(std::move(t));
    }
    rows.columns = q - 1;
    return PredictorRows::Term{std::move(rows)};
  }
  Result<PredictorRows::Term> operator()(const TensorPredictor& p) const {
    constexpr std::string_view kRecord = "TensorPredictor";
    const std::uint64_t n = x_new.rows, d = x_new.cols;
    if (p.col_a >= d || p.col_b >= d)
      return invalid_parameter("TensorPredictor: term reads columns (" + count(p.col_a) + ", " + count(p.col_b) +
                               ") but x has only " + count(d) + " columns");
    KAVRI_TRY(const basis::CrBasis knots_a, basis::validate_cr_knots(p.knots_a));
    KAVRI_TRY(const basis::CrBasis knots_b, basis::validate_cr_knots(p.knots_b));
    const std::uint64_t k_a = knots_a.k, k_b = knots_b.k;
    KAVRI_TRY_VOID(require_stored_shape(kRecord, "xp_a", p.xp_a, k_a, k_a, "one row and column per knot of margin a"));
    KAVRI_TRY_VOID(require_stored_shape(kRecord, "xp_b", p.xp_b, k_b, k_b, "one row and column per knot of margin b"));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k_a));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k_b));
    // Both factors are at most kMaxMatrixDimension now, so the product fits.
    const std::uint64_t k = k_a * k_b;
    KAVRI_TRY_VOID(require_stored_rows(kRecord, "centring", p.centring, k, "one per tensor basis function"));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k));
    KAVRI_TRY_VOID(require_block_fits(kRecord, n, p.centring.cols));
    return PredictorRows::Term{TensorRows{x_new,
                                          &p,
                                          basis::CrRowEvaluator(knots_a),
                                          basis::CrRowEvaluator(knots_b),
                                          {},
                                          {},
                                          {},
                                          {},
                                          {}}};
  }
};

Result<PredictorRows::Term> prepare_term(const Predictor& predictor, MatrixView x_new) {
  return std::visit(Prepare{x_new}, predictor.payload);
}

}  // namespace

PredictorRows::PredictorRows(std::unique_ptr<Term> root, std::uint64_t rows, std::uint64_t cols)
    : root_(std::move(root)), rows_(rows), cols_(cols) {}
PredictorRows::PredictorRows(PredictorRows&&) noexcept = default;
PredictorRows& PredictorRows::operator=(PredictorRows&&) noexcept = default;
PredictorRows::~PredictorRows() = default;

Result<PredictorRows> PredictorRows::prepare(const Predictor& predictor, MatrixView x_new) {
  KAVRI_TRY(Term root, prepare_term(predictor, x_new));
  // Every record's checks cover n × (width + 1), so cols fits.
  const std::uint64_t cols = root.width() + 1;
  return PredictorRows(std::make_unique<Term>(std::move(root)), x_new.rows, cols);
}

void PredictorRows::fill(std::uint64_t first, std::uint64_t n, double* out) {
  if (n == 0) return;
  for (std::size_t r = 0; r < n; ++r) out[r * cols_] = 1.0;
  root_->fill(first, n, out + 1, cols_);
}

void PredictorRows::block(std::uint64_t first, std::uint64_t n, Matrix& out) {
  assert(first <= rows_ && n <= rows_ - first);
  reshape(out, n, cols_);
  fill(first, n, out.data.data());
}

Matrix PredictorRows::whole() {
  Matrix out(rows_, cols_);
  fill(0, rows_, out.data.data());
  return out;
}

Result<Matrix> predictor_design_matrix(const Predictor& predictor, MatrixView x_new) {
  KAVRI_TRY(PredictorRows rows, PredictorRows::prepare(predictor, x_new));
  return rows.whole();
}

}  // namespace kavri::design
