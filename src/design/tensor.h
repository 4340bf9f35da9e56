// Tensor-product terms of two cubic regression spline margins, built at fit
// time; `PredictorRows` (predictor_matrix.h) rebuilds their columns.
//
// Raw coefficient a·k_b + b pairs basis function a of margin a with basis
// function b of margin b, so margin b runs fastest. The k_a·k_b raw columns
// are centred to sum to zero over the data, and the term carries two
// penalties, one along each margin, each normalised to largest eigenvalue 1.
#pragma once

#include <array>
#include <cstdint>

#include "design/compact_forms.h"
#include "design/dense_rule.h"
#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

struct TensorTerm {
  linalg::Matrix basis;                     // B·Z, n × (k_a·k_b − 1); 0 × (k_a·k_b − 1) when omitted
  std::array<linalg::Matrix, 2> penalties;  // Z'·(S_a ⊗ I)·Z, then Z'·(I ⊗ S_b)·Z
  TensorPredictor predictor;
  std::array<CompactMargin, 2> margins;     // each row's place among margin a's, then b's knots
};

// S / λ_max(S) when the largest eigenvalue is positive, S unchanged
// otherwise. Fails with Linalg "eigh failed in tensor penalty rescale: {}".
[[nodiscard]] Result<linalg::Matrix> rescale_tensor_penalty(linalg::Matrix s);

// Row-wise Kronecker product: n × (m_a·m_b) with entry (i, a·m_b + b) =
// A(i, a)·B(i, b), n the rows of A. B needs at least n rows, and the caller
// makes sure the result fits (`require_matrix_fits`).
linalg::Matrix row_kronecker(linalg::MatrixView a, linalg::MatrixView b);
// The same into storage the caller reuses (resized, never aliasing an operand).
void row_kronecker_into(linalg::MatrixView a, linalg::MatrixView b, linalg::Matrix& out);

// The term of columns `col_a` and `col_b` (both < columns of x). Fails with
// InvalidParameter "Tensor term must have distinct margin columns (got
// col_a == col_b == {})", then on sizes that cannot be held, a non-finite
// covariate value, and the knot errors of margin a, then of margin b.
// Neither the margins' n × k bases nor the n × k_a·k_b row Kronecker
// product is formed whole: the column sums for the centring are added row
// by row in row order (as over the whole product), and the block, unless
// omitted, is made from the margins a block of rows at a time.
[[nodiscard]] Result<TensorTerm> build_tensor_term(linalg::MatrixView x, std::uint64_t col_a, std::uint64_t col_b,
                                                   std::uint64_t k_a, std::uint64_t k_b,
                                                   TermBlock block = TermBlock::Formed);

// A term's block, built with its block omitted, written into columns
// [start, start + k_a·k_b − 1) of `out` (x's rows) from the term's margins:
// bit for bit the block the builder forms, without a block of its own to
// copy.
void write_tensor_rows(linalg::MatrixView x, const TensorPredictor& term, const CompactMargin& margin_a,
                       const CompactMargin& margin_b, linalg::Matrix& out, std::size_t start);

}  // namespace kavri::design
