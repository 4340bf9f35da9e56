#include "family/negbin.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/format.h"

namespace kavri::family {

double NegBin::saturated_loglik(VectorView y, double phi) const { return saturated_loglik(y, unit_weights(y.size), phi); }

namespace {

// A row function of the count alone, f(y) at a fixed θ, read from a table
// of f(0), …, f(K) formed once: counts are integers and few of them are
// distinct. K is the largest integral response of a row that counts, at
// most n − 1, so that the table never costs more than the rows it serves;
// any other response is evaluated where it stands. The table holds the
// very values f gives, so a sum over the rows is the one of f row by row.
template <class T, class RowFn>
class CountTable {
 public:
  CountTable(VectorView y, VectorView w, RowFn row) : row_(row) {
    const double limit = static_cast<double>(y.size);
    double top = -1.0;
    for (std::size_t i = 0; i < y.size; ++i)
      if (w[i] != 0.0 && tabled(y[i], limit)) top = std::max(top, y[i]);
    values_.resize(static_cast<std::size_t>(top + 1.0));
    for (std::size_t k = 0; k < values_.size(); ++k) values_[k] = row_(static_cast<double>(k));
    size_ = static_cast<double>(values_.size());
  }
  T operator()(double y) const { return tabled(y, size_) ? values_[static_cast<std::size_t>(y)] : row_(y); }

 private:
  static bool tabled(double y, double limit) { return y >= 0.0 && y < limit && std::floor(y) == y; }
  RowFn row_;
  std::vector<T> values_;
  double size_ = 0.0;
};

template <class T, class RowFn>
CountTable<T, RowFn> count_table(VectorView y, VectorView w, RowFn row) {
  return CountTable<T, RowFn>(y, w, row);
}

// One row's term of `saturated_loglik`.
double saturated_row(double theta, double y) {
  // lnΓ(y + θ) − lnΓ(θ) = E + y·ln θ, and y·ln(y/(y + θ)) + θ·ln(θ/(y + θ))
  // = y·ln y − y·ln θ − (y + θ)·ln(1 + y/θ): the two y·ln θ cancel in
  // closed form, so no term grows with θ.
  const double excess = ln_gamma_ratio_excess(theta, y);
  const double tail = (y + theta) * std::log1p(y / theta);
  return y > 0.0 ? (excess + y * std::log(y)) - tail : excess - tail;
}

// ∂c_i/∂θ and ∂²c_i/∂θ² of one row's term of `saturated_loglik`.
struct ThetaSlopes {
  double first;
  double second;
};
ThetaSlopes saturated_row_slopes(double theta, double y) {
  const GammaRatioSlopes e = ln_gamma_ratio_excess_slopes(theta, y);
  if (theta >= kLnGammaRatioSeriesStart) {
    // c_i = y·ln y − y − ½·ln(1 + y/θ) + the Stirling remainder.
    const double s = theta + y;
    return {y / (2.0 * theta * s) + e.remainder_first,
            -y * (theta + s) / (2.0 * theta * theta * (s * s)) + e.remainder_second};
  }
  return {e.first + y / theta - std::log1p(y / theta), e.second - y * y / (theta * theta * (theta + y))};
}

}  // namespace

double NegBin::saturated_loglik(VectorView y, VectorView w, double /*phi*/) const {
  const auto row = count_table<double>(y, w, [theta = theta](double yi) { return saturated_row(theta, yi); });
  double c = -0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (w[i] == 0.0) continue;  // a dropped row, whatever its response
    c += w[i] * row(y[i]);
  }
  return c;
}

void NegBin::shape_row(double w, double y, double mu, ShapeRowTerms& out) const {
  const double m = log_floor(mu);
  const double yy = y > 0.0 ? y : 0.0;  // the second branch of the deviance is the first at y = 0
  const double s = m + theta;
  const double s3 = s * s * s;
  // In θ: ∂d/∂η = 2θ(m − y)/s has slopes 2m(m − y)/s² and −4m(m − y)/s³;
  // ∂²d/∂η² = 2θm(θ + y)/s² has 2m(2θm + ym − θy)/s³ and
  // 4m(m² − 2θm − 2ym + θy)/s⁴; each slope in t = ln θ is θ·f', each
  // curvature θ²·f'' + θ·f'.
  const double d1_t = 2.0 * m * (m - yy) / (s * s);
  const double d2_t = 2.0 * m * (2.0 * theta * m + yy * m - theta * yy) / s3;
  if (!out.slopes.empty() || !out.curvature.empty()) {
    // ∂d/∂θ = −2·[ln(1 + δ) − δ], δ = (y − m)/(m + θ), and ∂²d/∂θ² = −2δ²/(y + θ).
    const double delta = (yy - m) / (m + theta);
    const double d0_t = theta * (-2.0 * log1p_minus_identity(delta));
    if (!out.slopes.empty()) out.slopes[0] = {.deviance = d0_t, .eta = theta * d1_t, .eta_eta = theta * d2_t};
    if (!out.curvature.empty()) {
      const double d1_tt = -4.0 * m * (m - yy) / s3;
      const double d2_tt = 4.0 * m * (m * m - 2.0 * theta * m - 2.0 * yy * m + theta * yy) / (s3 * s);
      out.curvature[0] = {.deviance = theta * theta * (-2.0 * delta * delta / (yy + theta)) + d0_t,
                          .eta = theta * theta * d1_tt + theta * d1_t,
                          .eta_eta = theta * theta * d2_tt + theta * d2_t};
    }
  }
  if (!out.eta3.empty()) {
    // ∂³d/∂η³ = 2θ(θ + y)m(θ − m)/s³, whose θ-slope is
    // 2m(4θ²m − 2θm² − yθ² + 4yθm − ym²)/s⁴.
    const double num =
        4.0 * theta * theta * m - 2.0 * theta * m * m - yy * theta * theta + 4.0 * yy * theta * m - yy * m * m;
    out.eta3[0] = theta * (2.0 * m * num / ((s * s) * (s * s)));
  }
  if (out.weight_slopes) {
    // ω = w·μθ(θ + y)/(θ + μ)²: dω/dη = ω·(θ − μ)/(θ + μ), d²ω/dη² =
    // ω·(θ² − 4θμ + μ²)/(θ + μ)².
    const double omega = observed_weight(*this, w, y, mu);
    out.weight_slope = omega * ((theta - m) / (theta + m));
    out.weight_curvature = omega * ((theta * theta - 4.0 * theta * m + m * m) / (s * s));
  }
}

ShapeSlopes NegBin::deviance_shape_slopes(double y, double mu, std::size_t /*c*/) const {
  ShapeSlopes slopes;
  ShapeRowTerms terms{.slopes = {&slopes, 1}};
  shape_row(1.0, y, mu, terms);
  return slopes;
}

double NegBin::deviance_shape_curvature(double y, double mu, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature_slopes(y, mu, c, e).deviance;
}

ShapeCurvature NegBin::deviance_shape_curvature_slopes(double y, double mu, std::size_t /*c*/,
                                                       std::size_t /*e*/) const {
  ShapeCurvature curvature;
  ShapeRowTerms terms{.curvature = {&curvature, 1}};
  shape_row(1.0, y, mu, terms);
  return curvature;
}

double NegBin::deviance_shape_eta3_slope(double y, double mu, std::size_t /*c*/) const {
  double eta3;
  ShapeRowTerms terms{.eta3 = {&eta3, 1}};
  shape_row(1.0, y, mu, terms);
  return eta3;
}

double NegBin::observed_weight_slope(double prior_weight, double y, double mu) const {
  return shape_row_weight_slopes(*this, prior_weight, y, mu).slope;
}

double NegBin::observed_weight_curvature(double prior_weight, double y, double mu) const {
  return shape_row_weight_slopes(*this, prior_weight, y, mu).curvature;
}

namespace {

// The θ-slopes of each row's saturated term, tabled by count.
auto saturated_slopes_table(double theta, VectorView y, VectorView w) {
  return count_table<ThetaSlopes>(y, w, [theta](double yi) { return saturated_row_slopes(theta, yi); });
}

}  // namespace

Vector NegBin::saturated_shape_gradient(VectorView y, VectorView w) const {
  const auto row = saturated_slopes_table(theta, y, w);
  double g = 0.0;
  for (std::size_t i = 0; i < y.size; ++i)
    if (w[i] != 0.0) g += w[i] * row(y[i]).first;
  return {theta * g};
}

linalg::Matrix NegBin::saturated_shape_hessian(VectorView y, VectorView w) const {
  const auto row = saturated_slopes_table(theta, y, w);
  double g = 0.0, h = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (w[i] == 0.0) continue;
    const ThetaSlopes s = row(y[i]);
    g += w[i] * s.first;
    h += w[i] * s.second;
  }
  linalg::Matrix out(1, 1);
  out(0, 0) = theta * theta * h + theta * g;
  return out;
}

namespace {

constexpr double kMinStartTheta = 1e-3;
constexpr double kMaxStartThetaPerMean = 1e4;

struct Moments {
  double mean;
  double variance;
};

Moments weighted_moments(VectorView y, VectorView w) {
  const double mean = weighted_mean(y, w);
  double sw = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    sw += w[i];
    ss += w[i] * (y[i] - mean) * (y[i] - mean);
  }
  return {mean, ss / sw};
}

double max_start_theta(double mean) { return kMaxStartThetaPerMean * std::max(mean, 1.0); }

}  // namespace

NegBin NegBin::with_scale_from_data(VectorView y, VectorView w) const {
  const Moments m = weighted_moments(y, w);
  const double excess = m.variance - m.mean;
  const double theta_m = excess > 0.0 ? m.mean * m.mean / excess : max_start_theta(m.mean);
  return NegBin{{}, std::isfinite(theta_m) && theta_m > 0.0 ? theta_m : 1.0};
}

NegBin NegBin::with_scale_from_means(VectorView y, VectorView w, VectorView mu) const {
  double mean_square = 0.0, excess = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (w[i] == 0.0) continue;
    const double r = y[i] - mu[i];
    mean_square += w[i] * mu[i] * mu[i];
    excess += w[i] * (r * r - mu[i]);
  }
  const double theta_m = excess > 0.0 ? mean_square / excess : max_start_theta(weighted_mean(y, w));
  return NegBin{{}, std::isfinite(theta_m) && theta_m > 0.0 ? theta_m : 1.0};
}

Vector NegBin::search_start(VectorView y, VectorView w) const {
  const Moments m = weighted_moments(y, w);
  const double upper = std::isfinite(m.mean) ? max_start_theta(m.mean) : max_start_theta(1.0);
  return {0.0, std::clamp(std::log(theta), std::log(kMinStartTheta), std::log(upper))};
}

Result<void> NegBin::check_start() const {
  if (theta > 0.0 && std::isfinite(theta)) return {};
  return invalid_parameter(
      "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high variance, large θ → "
      "Poisson limit); got init_theta=" +
      common::format_double(theta));
}

}  // namespace kavri::family
