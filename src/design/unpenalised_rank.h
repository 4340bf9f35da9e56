// The rank test of a design's unpenalised part: the directions that no
// penalty reaches (the intercept, each term's null space of the sum of its
// penalties) must be told apart by the rows of positive prior weight, or β
// is not determined for any smoothing parameter and whether a fit fails
// hangs on the last bits of a factorisation.
//
// The directions are read per term block from the penalties themselves, so
// the test holds for every design a builder produces. Their columns X·z are
// formed a block of rows at a time, through the compact form when the
// design has one (so a design without its model matrix is tested alike),
// and only their products are kept: nothing n × M_p or n × p is formed. A
// single-smooth design has two such columns.
#pragma once

#include <optional>

#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

// The unpenalised columns, weighted by √w and scaled to unit norm, are
// taken in design order; column j is collinear with those before it when
// its share left unexplained by them, 1 − R²_j (the squared sine of its
// angle to their span, the pivot of an in-order Cholesky factor of their
// Gram matrix), falls below this. Exactly collinear columns leave rounding
// there, of order n·ε of the Gram's unit diagonal divided by the pivots
// before (≲ 1e-12 for a million rows); two covariates of correlation 0.999
// leave 1 − 0.999² ≈ 2e-3. The threshold sits some four decades from each,
// and also far above the rounding of the penalties' null vectors, whose
// error δ enters 1 − R² only as δ².
inline constexpr double kCollinearShare = 1e-8;

// Of the earlier columns that explain a collinear one, a term whose
// coefficients (on unit columns) have a norm below this share of the
// largest term's is not named: a centred trend is orthogonal to the
// intercept, and rounding leaves its coefficient near ε.
inline constexpr double kNamedShare = 1e-3;

// Fails with SingularSystem when the unpenalised columns reach no row of
// positive weight or are collinear, naming the terms as in Python (0-based
// term numbers of an additive design, "the smooth of column 0" for a
// single-smooth design, "the intercept"): "the unpenalised parts of {A}
// and {B} are collinear: one of their directions has 1 − R² below
// 0.00000001 on the others, so the data cannot tell them apart and no
// penalty separates them; the fit is not determined for any smoothing
// parameter", with "the unpenalised part of {A} is collinear in itself: one
// of its directions …" when one term holds the whole dependence, and "the unpenalised part of
// {A} is zero at every row of positive prior weight, so neither the data
// nor a penalty determines it" for a column of zero norm. Fails with Linalg
// "eigh failed in unpenalised rank: {}" when a penalty block's
// eigendecomposition does. The weights, when given, have one entry per row,
// finite and non-negative.
[[nodiscard]] Result<void> require_identifiable(const ModelDesign& design,
                                                const std::optional<linalg::VectorView>& prior_weights);

}  // namespace kavri::design
