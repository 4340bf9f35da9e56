// The check that a fit has more distinct data than parameters it cannot
// shrink: rows of the model matrix that differ, counted over the rows of
// positive prior weight. Equal rows count once however many there are, as
// a weight of 2 is one row counted twice.
#pragma once

#include <cstdint>
#include <optional>

#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::fit {

// A fit estimates the M_p coefficients of the penalties' null space, which
// no smoothing parameter shrinks, and the shape coordinates its family
// searches (θ; ν and σ²; p and φ; the r − 2 ordered gaps). With no more
// distinct rows than those, the unpenalized part interpolates the data,
// nothing is left to choose λ or the shape from, and the search runs off
// to a bound or a scale of 0. So the distinct rows of positive weight must
// exceed M_p + `shape_coordinates`; else InvalidParameter "the fit needs
// more than {M_p + s} distinct rows of positive weight ({M_p} unpenalized
// coefficients and {s} shape parameters); got {}". The count stops once it
// passes the bound.
[[nodiscard]] Result<void> require_distinct_rows(const design::ModelDesign& design,
                                                 const std::optional<linalg::VectorView>& prior_weights,
                                                 std::uint64_t shape_coordinates);

}  // namespace kavri::fit
