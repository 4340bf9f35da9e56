/*
 * Each product of X picks one of three paths from the form DesignRows carries: the block form when
 * no compact form is attached and blocks are, the dense matrix when neither is attached, and the
 * compact form otherwise. The vector and matrix results that return a value wrap their `_into`
 * counterparts. Every compact path builds a fresh CompactWorkspace, so calls share no state. Where
 * the block form offers only vector products, matrix products run one column at a time, and the
 * weighted Gram matrix is expanded to dense p × p.
 */
#include "inner/design_rows.h"

#include "linalg/lapack.h"
#include "linalg/products.h"

namespace kavri::inner {

using linalg::Matrix;
using linalg::MatrixView;
using linalg::Vector;
using linalg::VectorView;

namespace {

// Column j of an n × m row-major matrix as a strided view.
VectorView column(const Matrix& a, std::size_t j) {
  // The view starts at entry j and steps by the row length: in a 3 × 4 matrix, column 2 reads
  // entries 2, 6 and 10.
  return VectorView(a.data.data() + j, a.rows, static_cast<std::ptrdiff_t>(a.cols));
}

// Reads the block form: no compact form is attached and a block form is.
bool in_blocks(const DesignRows& x) { return x.compact == nullptr && x.blocks != nullptr; }

// The dense p × p matrix of a symmetric M in the block form's partition.
Matrix dense_of(const linalg::BlockPartition& part, const linalg::BlockSystem& m) {
  const std::size_t p = part.size(), k = part.dense.size(), q = part.diagonal.size();
  Matrix out(p, p);
  // Dense indices a map through part.dense, diagonal ones through part.diagonal; the A–D cross
  // block is written to both triangles so the result stays symmetric, and only the diagonal of D
  // is set.
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) out(part.dense[a], part.dense[b]) = m.a(a, b);
    for (std::size_t l = 0; l < q; ++l) out(part.dense[a], part.diagonal[l]) = out(part.diagonal[l], part.dense[a]) = m.b(a, l);
  }
  for (std::size_t l = 0; l < q; ++l) out(part.diagonal[l], part.diagonal[l]) = m.d[l];
  return out;
}

}  // namespace

Vector times(const DesignRows& x, VectorView v) {
  Vector out;
  times_into(x, v, out);
  return out;
}

void times_into(const DesignRows& x, VectorView v, Vector& out) {
  if (in_blocks(x)) {
    out = design::re_times(*x.blocks, v);
  } else if (x.compact == nullptr) {
    out = linalg::multiply(x.dense, v);
  } else {
    // A new workspace each call, so nothing carries over from an earlier product.
    design::CompactWorkspace ws;
    design::compact_linear_predictor(*x.compact, v, out, ws);
  }
}

Matrix times(const DesignRows& x, const Matrix& b) {
  Matrix out;
  times_into(x, b, out);
  return out;
}

void times_into(const DesignRows& x, const Matrix& b, Matrix& out) {
  if (x.compact == nullptr && !in_blocks(x)) {
    out = linalg::multiply(x.dense, b);
    return;
  }
  if (!in_blocks(x)) {
    design::CompactWorkspace ws;
    design::compact_times_columns(*x.compact, b.view(), out, ws);
    return;
  }
  const std::size_t n = x.rows(), m = b.cols;
  // Reallocated only on a shape change, so a reused `out` keeps its storage.
  if (out.rows != n || out.cols != m) out = Matrix(n, m);
  for (std::size_t j = 0; j < m; ++j) {
    const Vector col = design::re_times(*x.blocks, column(b, j));
    for (std::size_t i = 0; i < n; ++i) out(i, j) = col[i];
  }
}

Vector transpose_times(const DesignRows& x, VectorView v) {
  if (in_blocks(x)) return design::re_transpose_times(*x.blocks, v);
  if (x.compact == nullptr) return linalg::multiply(x.dense.transposed(), v);
  design::CompactWorkspace ws;
  return design::compact_transpose_times(*x.compact, v, ws);
}

Matrix transpose_times(const DesignRows& x, const Matrix& s) {
  if (x.compact == nullptr && !in_blocks(x)) return linalg::multiply(x.dense.transposed(), s);
  if (!in_blocks(x)) {
    design::CompactWorkspace ws;
    return design::compact_transpose_times_columns(*x.compact, s.view(), ws);
  }
  const std::size_t p = x.cols(), m = s.cols;
  Matrix out(p, m);
  for (std::size_t j = 0; j < m; ++j) {
    const Vector col = design::re_transpose_times(*x.blocks, column(s, j));
    for (std::size_t a = 0; a < p; ++a) out(a, j) = col[a];
  }
  return out;
}

Matrix weighted_gram(const DesignRows& x, VectorView w) {
  if (in_blocks(x)) return dense_of(x.blocks->partition, design::re_weighted_gram(*x.blocks, w));
  if (x.compact == nullptr) return linalg::weighted_gram(x.dense, w);
  design::CompactWorkspace ws;
  Matrix out;
  design::compact_cross_products(*x.compact, w, std::nullopt, out, nullptr, ws);
  return out;
}

Vector row_quadratic_forms(const DesignRows& x, const Matrix& v) {
  Vector forms;
  row_quadratic_forms_into(x, v, forms);
  return forms;
}

void row_quadratic_forms_into(const DesignRows& x, const Matrix& v, Vector& out) {
  if (in_blocks(x)) {
    out = design::re_row_quadratic_forms(*x.blocks, v);
  } else if (x.compact == nullptr) {
    out = linalg::row_quadratic_forms(x.dense, v);
  } else {
    design::CompactWorkspace ws;
    const double one = 1.0;
    // A stride-0 view repeats the single 1.0 for every row, so the weighted row-form pass yields
    // the plain forms x_i'·V·x_i, one per row, into `out`.
    design::compact_weighted_row_form_sum(*x.compact, v, VectorView(&one, x.rows(), 0), ws, &out);
  }
}

}  // namespace kavri::inner
