// Cubic regression spline terms, centred to sum to zero over the data, and
// the single-smooth designs "cr" and "cr_stable" built from them.
//
// A term of k knots has k − 1 columns B·Z (B the raw basis, Z the centring)
// and the penalty Z'·S'·Z, where S' is the spline penalty rescaled so that
// its largest absolute row sum is ‖B‖∞²: the penalty then does not depend on
// the covariate's units. The stable variant rotates the term by the
// eigenvectors of its penalty, largest eigenvalue first.
#pragma once

#include <cstdint>

#include "design/compact.h"
#include "design/dense_rule.h"
#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

struct CrTerm {
  linalg::Vector knots;     // k validated knots
  linalg::Matrix centring;  // Z, k × (k − 1)
  linalg::Matrix basis;     // B·Z, n × (k − 1); 0 × (k − 1) when omitted
  linalg::Matrix penalty;   // Z'·S'·Z, (k − 1) × (k − 1)
  CompactMargin margin;     // each row's place among the knots, for the compact form
};

struct CrStableTerm {
  linalg::Vector knots;      // k validated knots
  linalg::Matrix centring;   // Z, k × (k − 1)
  linalg::Matrix reparam_v;  // V, eigenvectors of Z'·S'·Z in descending eigenvalue order
  linalg::Matrix basis;      // (B·Z)·V, n × (k − 1); 0 × (k − 1) when omitted
  linalg::Matrix penalty;    // V'·(Z'·S'·Z)·V, diagonal up to rounding
  CompactMargin margin;      // each row's place among the knots, for the compact form
};

// The term of column `col` (< columns of x) with k knots. Fails on a
// non-finite value in the column, then with the errors of knot placement.
// With the block omitted nothing n × k is formed; knots, centring and
// penalty are bit for bit those of the formed term.
[[nodiscard]] Result<CrTerm> build_cr_term(linalg::MatrixView x, std::uint64_t col, std::uint64_t k,
                                           TermBlock block = TermBlock::Formed);

// As `build_cr_term`, then the stable reparametrisation; its failure is
// Linalg "eigh failed in StableReparam: {}".
[[nodiscard]] Result<CrStableTerm> build_cr_stable_term(linalg::MatrixView x, std::uint64_t col,
                                                        std::uint64_t k, TermBlock block = TermBlock::Formed);

// A term's block, built with its block omitted, written into columns
// [start, start + k − 1) of `out` (x's rows): bit for bit the block the
// builder forms, without a block of its own to copy.
void write_cr_rows(linalg::MatrixView x, std::uint64_t col, const CrPredictor& term, const CompactMargin& margin,
                   linalg::Matrix& out, std::size_t start);
void write_cr_stable_rows(linalg::MatrixView x, std::uint64_t col, const CrStablePredictor& term,
                          const CompactMargin& margin, linalg::Matrix& out, std::size_t start);

// Designs [1 | term of column 0] with one penalty; x must have a column.
// Where `keeps_model_matrix` says so for `fit`, the model matrix is left
// empty and the rows are only in the compact form.
[[nodiscard]] Result<ModelDesign> build_single_cr_design(linalg::MatrixView x, std::uint64_t k,
                                                         FitRows fit = FitRows::Dense);
[[nodiscard]] Result<ModelDesign> build_single_cr_stable_design(linalg::MatrixView x, std::uint64_t k,
                                                                FitRows fit = FitRows::Dense);

}  // namespace kavri::design
