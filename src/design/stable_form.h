// The coordinates a fit works in: every spline and tensor term re-expressed
// so that each of its penalties is exactly diagonal, with exact zeros on
// the directions it leaves unpenalized.
//
// In a term's own centred coordinates a penalty's null space is no set of
// coordinate directions, so λ·S rounds into it by about 1e-16·λ·‖S‖: at
// λ = 1e15 an unintended penalty of order ‖S‖ on directions that only the
// data and the other penalties should determine, and an H whose condition
// in those coordinates leaves ln|H|, the traces and the covariance with
// errors of order one. Here the margins' penalties are diagonalised (the
// constant and linear functions as their exact null basis), the tensor
// term in the Kronecker product of the margins' eigenbases, which
// diagonalises both its penalties at once; the constant function is dropped
// and each remaining basis function is centred over the data by
// subtracting a multiple of the constant, which spans the term's own
// column space again and leaves every penalty unchanged (each annihilates
// the constant). H is then graded: a large λ_j sits on its own coordinates
// alone, so the Cholesky factor keeps the small directions' digits.
//
// Fits run in these coordinates and map β and the covariance back through
// each term's T (β = T·β̃), so the stored model keeps the design's layout.
// The criterion moves by a constant, ln|det T| − ½·ln det(B·B') with
// B = Q_R'·T and Q_R the design's penalty range: the Jacobian of T on H
// and on the penalties' range; `criterion_offset` holds it.
#pragma once

#include <cstdint>
#include <vector>

#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

struct TermTransform {
  std::uint64_t start = 0;  // the term's first model-matrix column
  linalg::Matrix t;         // width × width: design coefficients = T · stable coefficients
};

struct StableForm {
  std::vector<TermTransform> terms;  // the transformed terms; every other column is unchanged
  double criterion_offset = 0.0;     // V in the stable coordinates minus V in the design's
  // Per penalty, the rows of it that hold a non-zero in the design's
  // coordinates less those in the stable ones (the per-term edf counts
  // them): the free directions the stable form leaves at exact zeros.
  std::vector<double> free_rows;
};

// Rewrites `design` (its X, compact form, random-effect blocks, penalties
// and their log pseudo-determinants) into the stable coordinates of its
// "cr" and "te" terms; "cr_stable" and "re" terms are diagonal already and
// stay. Ranks, M_p and the predictor are unchanged. Fails with Linalg
// where a margin penalty cannot be decomposed.
[[nodiscard]] Result<StableForm> to_stable_form(ModelDesign& design);

// β ← T·β̃ and C ← T·C̃·T' over each transformed term's columns.
void to_design_coefficients(const StableForm& form, linalg::Vector& beta);
void to_design_covariance(const StableForm& form, linalg::Matrix& covariance);

}  // namespace kavri::design
