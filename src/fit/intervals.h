// Predictions of a fitted model at new covariates: the model matrix rebuilt
// from the stored predictor, the linear predictor η = Xβ, the mean on the
// response scale, and Wald intervals for η and for contrasts of η.
//
// A model read back from bytes can hold arrays of any size, so the model's
// own shapes are checked before they are used: `beta` against the width of
// the rebuilt model matrix, `vcov` against `beta`. Every interval is on the
// link scale; the caller maps it through the inverse link when it wants the
// response scale. η of a row is summed from that row alone, so a row's
// predictions do not depend on the rows around it. Results are fresh
// allocations or the caller's spans; arguments are never changed except by
// `to_response_scale`. Errors are InvalidParameter values.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "design/predictor_matrix.h"
#include "fit/fitted_gam.h"
#include "linalg/error.h"
#include "linalg/lapack.h"
#include "linalg/matrix.h"

namespace kavri::fit {

// Rows of the model matrix that `BlockedPrediction` rebuilds and predicts
// at a time. At p ≈ 30 such a block is about 60 kB and its rebuild's scratch
// less, so both stay in a core's nearest caches between the rebuild and the
// products that read them; blocks of 1024 to 4096 rows measured slower, and
// the calls made per block cost nothing next to 256 rows of work. Where the
// rows are rebuilt it is the block of the covariance product too, so that
// each row's x'Vx comes from the same dgemm call as in `wald_interval` of
// the whole matrix.
inline constexpr std::size_t kIntervalBlockRows = linalg::kQuadraticFormBlockRows;

// Point values and bounds of one interval call, n values each.
struct Interval {
  linalg::Vector mean;
  linalg::Vector lo;
  linalg::Vector hi;
};

// The model matrix at x_new. The model's shapes are checked first (`vcov`
// p × p for the p entries of `beta`), then the matrix's width against p
// ("FittedGam: beta has {} entries but the model matrix has {} columns"),
// so that a matrix returned here can be combined with `beta` and `vcov`.
// Errors of rebuilding the matrix from the predictor pass through.
[[nodiscard]] Result<linalg::Matrix> model_matrix_at(const FittedGam& model, linalg::MatrixView x_new);

// η = Xβ, η_i = Σ_j x_ij·β_j from 0.0 in column order; X has as many
// columns as β has entries.
linalg::Vector linear_predictor(const linalg::Matrix& x, const linalg::Vector& beta);

// Applies the model's inverse link to every element, in place.
void to_response_scale(LinkKind link, std::span<double> values);

// The two-sided standard normal quantile of a level in (0, 1): the quantile
// of (level + 1)·0.5, with the accuracy of `normal_quantile`. A level so
// close to 1 that (level + 1)·0.5 rounds to 1 has no finite quantile and
// fails ("level is too close to 1 for a normal quantile; got level={}").
// The range (0, 1) itself is the caller's check.
[[nodiscard]] Result<double> interval_quantile(double level);

// η_i ± z·se_i with se_i² = x_i'·V·x_i (a negative form gives se 0, a NaN
// form NaN bounds); X comes from `model_matrix_at` of the same model.
Interval wald_interval(const linalg::Matrix& x, const FittedGam& model, double z);

// Predictions at x_new without its whole model matrix, kIntervalBlockRows
// rows at a time into storage kept from block to block, each block's
// results written straight into the caller's n_new-vectors, so that the
// working memory stays O(kIntervalBlockRows × p) however many rows x_new
// has. Where the model has local forms (`design::PredictorForms`: "cr",
// "cr_stable" and random-effect terms) η and x'Vx come from them, made
// once per call, and agree with `linear_predictor` and `wald_interval` on
// the whole `model_matrix_at(model, x_new)` to rounding; otherwise the
// rows are rebuilt and every value is theirs bit for bit. Either way a
// row's values are its own, the same bits wherever it falls in a block.
class BlockedPrediction {
 public:
  // The checks of `model_matrix_at`, in its order, on the whole of x_new;
  // no block can fail afterwards. The model and the memory under x_new must
  // outlive the result.
  [[nodiscard]] static Result<BlockedPrediction> prepare(const FittedGam& model, linalg::MatrixView x_new);

  std::size_t rows() const { return static_cast<std::size_t>(rows_.rows()); }  // n_new

  // η into `eta`, rows() values.
  void linear_predictor(std::span<double> eta);
  // η ± z·se into `mean`, `lo` and `hi`, rows() values each.
  void wald_interval(double z, std::span<double> mean, std::span<double> lo, std::span<double> hi);

 private:
  BlockedPrediction(const FittedGam& model, design::PredictorRows rows) : model_(&model), rows_(std::move(rows)) {}

  const FittedGam* model_;
  design::PredictorRows rows_;
  linalg::Matrix x_;   // the block's rows of the model matrix, where they are rebuilt
  linalg::Matrix av_;  // the block's rows times V, a covariance block at a time
};

// Δ_k = (x_a,i − x_b,j)'β ± z·se_k, rows paired one to one or a single row
// reused against every row of the other matrix; both matrices come from
// `model_matrix_at` of the same model. Identical rows give exactly zero,
// bounds included, whatever V holds. Fails on matrices of different widths
// ("predict_diff: design width mismatch (a={}, b={})"), then on row counts
// that neither match nor are 1 ("predict_diff: row counts must match or one
// must be 1 (broadcast); got a={}, b={}").
[[nodiscard]] Result<Interval> difference_interval(const linalg::Matrix& x_a, const linalg::Matrix& x_b,
                                                   const FittedGam& model, double z);

}  // namespace kavri::fit
