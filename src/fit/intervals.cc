#include "fit/intervals.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/format.h"
#include "design/predictor_matrix.h"
#include "design/sizes.h"
#include "fit/summaries.h"
#include "linalg/lapack.h"
#include "linalg/products.h"

namespace kavri::fit {

namespace {

using linalg::Matrix;
using linalg::MatrixView;
using linalg::Vector;

std::string count(std::uint64_t v) { return common::format_count(v); }

// A quadratic form that rounding pushed below zero means a variance of
// zero. A NaN form stays NaN: it comes from a covariance whose scale could
// not be estimated, and a zero width would claim a certainty the model does
// not have.
double standard_error(double q) {
  if (std::isnan(q)) return q;
  return q > 0.0 ? std::sqrt(q) : 0.0;
}

// lo_i and hi_i = mean_i ∓ z·se_i from the forms q_i, which may be read
// from `lo` itself.
void place_bounds(double z, std::span<const double> mean, std::span<const double> q, std::span<double> lo,
                  std::span<double> hi) {
  for (std::size_t i = 0; i < mean.size(); ++i) {
    const double half_width = z * standard_error(q[i]);
    lo[i] = mean[i] - half_width;
    hi[i] = mean[i] + half_width;
  }
}

Interval interval_around(Vector centre, const Vector& q, double z) {
  Interval out{.mean = std::move(centre), .lo = Vector(q.size()), .hi = Vector(q.size())};
  place_bounds(z, out.mean, q, out.lo, out.hi);
  return out;
}

// The interval of every row of x into the caller's x.rows values; `lo`
// holds the forms x_i'·V·x_i until the bounds replace them.
void interval_rows(MatrixView x, const FittedGam& model, double z, std::span<double> mean, std::span<double> lo,
                   std::span<double> hi, Matrix& av) {
  linalg::multiply_by_rows_into(x, model.beta, mean);
  linalg::row_quadratic_forms_into(x, model.vcov, lo, av);
  place_bounds(z, mean, lo, lo, hi);
}

// The model's shapes, then the rebuild's own checks, then the rebuilt width
// against beta.
Result<design::PredictorRows> checked_rows(const FittedGam& model, MatrixView x_new) {
  const std::uint64_t p = model.beta.size();
  KAVRI_TRY_VOID(
      design::require_stored_shape("FittedGam", "vcov", model.vcov, p, p, "one row and column per entry of beta"));
  KAVRI_TRY(design::PredictorRows rows, design::PredictorRows::prepare(model.predictor, x_new));
  if (rows.cols() != p)
    return invalid_parameter("FittedGam: beta has " + count(p) + " entries but the model matrix has " +
                             count(rows.cols()) + " columns");
  return rows;
}

}  // namespace

Result<Matrix> model_matrix_at(const FittedGam& model, MatrixView x_new) {
  KAVRI_TRY(design::PredictorRows rows, checked_rows(model, x_new));
  return rows.whole();
}

Vector linear_predictor(const Matrix& x, const Vector& beta) {
  Vector eta(x.rows);
  linalg::multiply_by_rows_into(x, beta, eta);
  return eta;
}

namespace {

template <class Link>
void apply_inverse(std::span<double> values) {
  for (double& v : values) v = Link::link_inverse(v);
}

}  // namespace

// The link is chosen once for all values, not per value; each value is that
// of `inverse_link`, which leaves η as it is under the identity link.
void to_response_scale(LinkKind link, std::span<double> values) {
  switch (link) {
    case LinkKind::Identity: return;
    case LinkKind::Log: return apply_inverse<family::LogLink>(values);
    case LinkKind::Logit: return apply_inverse<family::LogitLink>(values);
  }
}

Result<double> interval_quantile(double level) {
  const double prob = (level + 1.0) * 0.5;
  if (!(prob < 1.0))
    return invalid_parameter("level is too close to 1 for a normal quantile; got level=" +
                             common::format_double(level));
  return normal_quantile(prob);
}

Interval wald_interval(const Matrix& x, const FittedGam& model, double z) {
  Interval out{.mean = Vector(x.rows), .lo = Vector(x.rows), .hi = Vector(x.rows)};
  Matrix av;
  interval_rows(x, model, z, out.mean, out.lo, out.hi, av);
  return out;
}

Result<BlockedPrediction> BlockedPrediction::prepare(const FittedGam& model, MatrixView x_new) {
  KAVRI_TRY(design::PredictorRows rows, checked_rows(model, x_new));
  return BlockedPrediction(model, std::move(rows));
}

void BlockedPrediction::linear_predictor(std::span<double> eta) {
  assert(eta.size() == rows());
  std::optional<design::PredictorForms> forms = design::PredictorForms::prepare(rows_, model_->beta, nullptr);
  for (std::size_t first = 0; first < rows(); first += kIntervalBlockRows) {
    const std::size_t n = std::min(kIntervalBlockRows, rows() - first);
    if (forms) {
      forms->linear_predictor(first, eta.subspan(first, n));
      continue;
    }
    rows_.block(first, n, x_);
    linalg::multiply_by_rows_into(x_, model_->beta, eta.subspan(first, n));
  }
}

void BlockedPrediction::wald_interval(double z, std::span<double> mean, std::span<double> lo, std::span<double> hi) {
  assert(mean.size() == rows() && lo.size() == rows() && hi.size() == rows());
  std::optional<design::PredictorForms> forms = design::PredictorForms::prepare(rows_, model_->beta, &model_->vcov);
  for (std::size_t first = 0; first < rows(); first += kIntervalBlockRows) {
    const std::size_t n = std::min(kIntervalBlockRows, rows() - first);
    const std::span<double> block_mean = mean.subspan(first, n), block_lo = lo.subspan(first, n),
                            block_hi = hi.subspan(first, n);
    if (forms) {
      // `lo` holds the forms until the bounds replace them.
      forms->forms(first, block_mean, block_lo);
      place_bounds(z, block_mean, block_lo, block_lo, block_hi);
      continue;
    }
    // Each block is the covariance block that the whole matrix's product
    // makes of the same rows.
    rows_.block(first, n, x_);
    interval_rows(x_, *model_, z, block_mean, block_lo, block_hi, av_);
  }
}

Result<Interval> difference_interval(const Matrix& x_a, const Matrix& x_b, const FittedGam& model, double z) {
  if (x_a.cols != x_b.cols)
    return invalid_parameter("predict_diff: design width mismatch (a=" + count(x_a.cols) + ", b=" + count(x_b.cols) +
                             ")");
  const std::size_t n_a = x_a.rows, n_b = x_b.rows;
  if (n_a != n_b && n_a != 1 && n_b != 1)
    return invalid_parameter("predict_diff: row counts must match or one must be 1 (broadcast); got a=" + count(n_a) +
                             ", b=" + count(n_b));
  const std::size_t n_out = n_a == n_b ? n_a : (n_a == 1 ? n_b : n_a);
  const std::size_t p = x_a.cols;
  // The rows are subtracted before β and V are applied, so the intercept
  // cancels exactly and identical rows give exactly zero.
  Matrix d(n_out, p);
  for (std::size_t k = 0; k < n_out; ++k) {
    const double* a = x_a.row(n_a == 1 ? 0 : k);
    const double* b = x_b.row(n_b == 1 ? 0 : k);
    double* out = d.row(k);
    for (std::size_t j = 0; j < p; ++j) out[j] = a[j] - b[j];
  }
  Vector q = linalg::row_quadratic_forms(d, model.vcov);
  // A contrast of identical rows is exactly zero whatever the covariance
  // holds, even NaN.
  for (std::size_t k = 0; k < n_out; ++k) {
    const double* row = d.row(k);
    if (std::all_of(row, row + p, [](double v) { return v == 0.0; })) q[k] = 0.0;
  }
  return interval_around(linear_predictor(d, model.beta), q, z);
}

}  // namespace kavri::fit
