// The check that a fit has enough distinct data for the parameters it
// cannot shrink: rows of the model matrix that differ, counted over the rows of
// positive prior weight. Equal rows count once however many there are, as
// a weight of 2 is one row counted twice. A design without its model matrix
// is read through its compact form, whose per-row keys (margin positions,
// levels) are equal where the dense rows are.
#pragma once

#include <cstdint>
#include <optional>

#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::fit {

// What a fit reads off its rows besides the M_p coefficients of the
// penalties' null space, which no smoothing parameter shrinks: the shape
// coordinates its family searches (θ; ν and σ²; p and φ; the r − 2
// ordered gaps), and whether a scale is read off the residuals before the
// search (the quantile family's σ and width).
struct RowDemand {
  std::uint64_t shape_coordinates = 0;
  bool residual_scale = false;
};

// With fewer distinct rows than M_p the unpenalized part is not determined
// at all. A shape or a residual scale needs a row beyond M_p + s besides:
// with no more, the unpenalized part interpolates the data, nothing is
// left to read them from, and the search runs off to a bound or a scale of
// 0. So the distinct rows of positive weight must number at least M_p, or
// M_p + s + 1 where s > 0 or a residual scale is read; else
// InvalidParameter "the fit needs at least {} distinct rows of positive
// weight ({M_p} unpenalized coefficients and {s} shape parameters); got {}",
// with "({M_p} unpenalized coefficients, {s} shape parameters and a
// residual)" where the extra row is asked for. The count stops once it
// reaches the bound.
[[nodiscard]] Result<void> require_distinct_rows(const design::ModelDesign& design,
                                                 const std::optional<linalg::VectorView>& prior_weights,
                                                 RowDemand demand);

// Σw over the number of distinct (model-matrix row, y) pairs, both over
// the rows of positive weight: how many times the data hold each
// observation on average, the same whether repeats come as weights or as
// rows (unit weights: 1 where no two rows coincide). A criterion that
// weighs its penalty against the data per observation reads this, not
// the mean weight Σw/n, which repeated rows would leave at 1.
double mean_replicate_count(const design::ModelDesign& design, linalg::VectorView y,
                            const std::optional<linalg::VectorView>& prior_weights);

}  // namespace kavri::fit
