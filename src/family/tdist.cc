#include "family/tdist.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "family/polygamma.h"

namespace kavri::family {

double TDist::weighted_deviance(VectorView y, VectorView mu, VectorView w) const {
  const double scale = nu * sigma2;
  double d = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    const double r = y[i] - mu[i];
    d += w[i] * (std::log(r * r / scale + 1.0) * (1.0 + nu));
  }
  return d;
}

Vector TDist::initial_mu(VectorView y) {
  // The median, not the mean: one far outlier, which a heavy-tailed fit is
  // for, would otherwise start every row near it.
  Vector sorted = y.to_vector();
  const double centre = median_in_place(sorted);
  Vector out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = (y[i] + centre) * 0.5;
  return out;
}

double TDist::saturated_loglik(VectorView y, double /*phi*/) const {
  const double per_row = ln_gamma_ratio_excess(0.5 * nu, 0.5) - 0.5 * std::log(kTwoPi * sigma2);
  double c = -0.0;
  for (std::size_t i = 0; i < y.size; ++i) c += per_row;
  return c;
}

double TDist::saturated_loglik(VectorView y, VectorView w, double /*phi*/) const {
  const double per_row = ln_gamma_ratio_excess(0.5 * nu, 0.5) - 0.5 * std::log(kTwoPi * sigma2);
  double total_weight = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) total_weight += w[i];
  return total_weight * per_row;
}

namespace {

// ∂d/∂ν = ln(1 + z) − (1 + ν)z/(ν(1 + z)). For small z (every row as
// ν → ∞) it is of order z² and formed as [ln(1 + z) − z] + z²/(1 + z) −
// z/(ν(1 + z)), whose terms do not cancel; for large z (a far outlier) that
// form would subtract two terms of size z, so the direct one is taken.
double nu_slope(double z, double nu) {
  if (z < 1.0) return log1p_minus_identity(z) + z * z / (1.0 + z) - z / (nu * (1.0 + z));
  return std::log1p(z) - (1.0 + nu) * z / (nu * (1.0 + z));
}

}  // namespace

namespace {

// A row function X(a, v) of a = νσ² and v = 1 + ν, proportional to v,
// with its a-slopes at fixed v: X_v = X/v, X_av = X_a/v, X_vv = 0.
struct APartials {
  double x;
  double xa;
  double xaa;
};

// The coordinates move a and v: ∂a/∂t1 = a; dν/dt2 = g = ν − 2 (whose own
// slope is g), ∂a/∂ν = σ², ∂v/∂ν = 1.
struct TCoordinates {
  double a;
  double sigma2;
  double v;
  double g;

  double slope(const APartials& d, std::size_t c) const {
    return c == 0 ? a * d.xa : g * (sigma2 * d.xa + d.x / v);
  }
  double curvature(const APartials& d, std::size_t c, std::size_t e) const {
    if (c == 0 && e == 0) return a * a * d.xaa + a * d.xa;
    if (c != e) return g * (sigma2 * d.xa + a * sigma2 * d.xaa + a * d.xa / v);
    return g * g * (sigma2 * sigma2 * d.xaa + 2.0 * sigma2 * d.xa / v) + slope(d, 1);
  }
};

}  // namespace

void TDist::shape_row(double w, double y, double mu, ShapeRowTerms& out) const {
  const double r = y - mu;
  const double a = nu * sigma2;
  const double q = a + r * r;
  const double v = 1.0 + nu;
  const double g = nu - 2.0;  // dν/dt2
  const TCoordinates t{a, sigma2, v, g};
  const bool deviance = !out.slopes.empty() || !out.curvature.empty();
  const double z = deviance ? r * r / a : 0.0;
  const double d_nu = deviance ? nu_slope(z, nu) : 0.0;
  if (!out.slopes.empty()) {
    // a moves as a in t1: ∂d/∂η = −2(1 + ν)r/q, ∂²d/∂η² = 2(1 + ν)(a − r²)/q².
    out.slopes[0] = {.deviance = -v * z / (1.0 + z),
                     .eta = 2.0 * v * r * a / (q * q),
                     .eta_eta = 2.0 * v * a * (3.0 * r * r - a) / (q * q * q)};
    // ∂a/∂ν = σ², and (1 + ν) moves by one.
    out.slopes[1] = {.deviance = g * d_nu,
                     .eta = g * (2.0 * r * (sigma2 - r * r) / (q * q)),
                     .eta_eta = g * (2.0 * (3.0 * (a + sigma2) * r * r - r * r * r * r - sigma2 * a) / (q * q * q))};
  }
  if (!out.curvature.empty()) {
    // ∂d/∂η = −2vr/q and ∂²d/∂η² = 2v(a − r²)/q², q = a + r².
    const APartials d1{-2.0 * v * r / q, 2.0 * v * r / (q * q), -4.0 * v * r / (q * q * q)};
    const APartials d2{2.0 * v * (a - r * r) / (q * q), 2.0 * v * (3.0 * r * r - a) / (q * q * q),
                       4.0 * v * (a - 5.0 * r * r) / ((q * q) * (q * q))};
    const double z1 = 1.0 + z;
    const double d_nu_nu = z / (nu * nu * z1) * ((2.0 + z * (1.0 - nu)) / z1);
    out.curvature[shape_pair(0, 0, 2)] = {
        .deviance = v * z / (z1 * z1), .eta = t.curvature(d1, 0, 0), .eta_eta = t.curvature(d2, 0, 0)};
    out.curvature[shape_pair(0, 1, 2)] = {.deviance = g * (z / z1) * (1.0 - nu * z) / (nu * z1),
                                          .eta = t.curvature(d1, 0, 1),
                                          .eta_eta = t.curvature(d2, 0, 1)};
    out.curvature[shape_pair(1, 1, 2)] = {
        .deviance = g * g * d_nu_nu + g * d_nu, .eta = t.curvature(d1, 1, 1), .eta_eta = t.curvature(d2, 1, 1)};
  }
  if (!out.eta3.empty()) {
    // ∂³d/∂η³ = 4vr(3a − r²)/q³.
    const APartials d3{4.0 * v * r * (3.0 * a - r * r) / (q * q * q),
                       24.0 * v * r * (r * r - a) / ((q * q) * (q * q)), 0.0};
    out.eta3[0] = t.slope(d3, 0);
    out.eta3[1] = t.slope(d3, 1);
  }
  if (out.weight_slopes) {
    // ω = w(ν + 1)(a − r²)/q²: dω/dη = dω/dμ = 2r·w(ν + 1)(3a − r²)/q³,
    // d²ω/dη² = −6w(ν + 1)(a² − 6ar² + r⁴)/q⁴.
    const double r2 = r * r;
    out.weight_slope = w * (nu + 1.0) * (2.0 * r) * (3.0 * a - r * r) / (q * q * q);
    out.weight_curvature = -6.0 * w * (nu + 1.0) * (a * a - 6.0 * a * r2 + r2 * r2) / ((q * q) * (q * q));
  }
}

ShapeSlopes TDist::deviance_shape_slopes(double y, double mu, std::size_t c) const {
  ShapeSlopes slopes[2];
  ShapeRowTerms terms{.slopes = slopes};
  shape_row(1.0, y, mu, terms);
  return slopes[c];
}

double TDist::deviance_shape_curvature(double y, double mu, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature_slopes(y, mu, c, e).deviance;
}

ShapeCurvature TDist::deviance_shape_curvature_slopes(double y, double mu, std::size_t c, std::size_t e) const {
  ShapeCurvature curvature[3];
  ShapeRowTerms terms{.curvature = curvature};
  shape_row(1.0, y, mu, terms);
  return curvature[shape_pair(std::min(c, e), std::max(c, e), 2)];
}

double TDist::deviance_shape_eta3_slope(double y, double mu, std::size_t c) const {
  double eta3[2];
  ShapeRowTerms terms{.eta3 = eta3};
  shape_row(1.0, y, mu, terms);
  return eta3[c];
}

double TDist::observed_weight_slope(double prior_weight, double y, double mu) const {
  return shape_row_weight_slopes(*this, prior_weight, y, mu).slope;
}

double TDist::observed_weight_curvature(double prior_weight, double y, double mu) const {
  return shape_row_weight_slopes(*this, prior_weight, y, mu).curvature;
}

Vector TDist::saturated_shape_gradient(VectorView y, VectorView w) const {
  double total_weight = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) total_weight += w[i];
  const GammaRatioSlopes e = ln_gamma_ratio_excess_slopes(0.5 * nu, 0.5);
  return {-0.5 * total_weight, total_weight * ((nu - 2.0) * 0.5 * e.first)};
}

linalg::Matrix TDist::saturated_shape_hessian(VectorView y, VectorView w) const {
  double total_weight = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) total_weight += w[i];
  const GammaRatioSlopes e = ln_gamma_ratio_excess_slopes(0.5 * nu, 0.5);
  const double g = nu - 2.0;
  linalg::Matrix out(2, 2);
  out(1, 1) = total_weight * (g * g * 0.25 * e.second + g * 0.5 * e.first);
  return out;
}

namespace {

// The bounds of ν − 2 for a start (see `search_start`).
constexpr double kMinStartNuGap = 0.01;
constexpr double kMaxStartNuGap = 1000.0;

double data_variance(VectorView y, VectorView w) {
  const double s = robust_scale(y, w);
  const double v = s * s;
  return v > 0.0 && std::isfinite(v) ? v : 1.0;
}

}  // namespace

TDist TDist::with_scale_from_data(VectorView y, VectorView w) const { return TDist{{}, nu, data_variance(y, w)}; }

namespace {

// y − μ.
Vector residuals_of(VectorView y, VectorView mu) {
  Vector r(y.size);
  for (std::size_t i = 0; i < y.size; ++i) r[i] = y[i] - mu[i];
  return r;
}

// σ² from the residuals' robust scale, the data's own where they have no
// spread.
TDist with_residual_scale(const TDist& start, VectorView y, VectorView w, VectorView residuals) {
  const double s = robust_scale(residuals, w);
  const double v = s * s;
  return TDist{{}, start.nu, v > 0.0 && std::isfinite(v) ? v : data_variance(y, w)};
}

// The t log likelihood of the residuals r (prior weights w) at u = ln σ²,
// v = ln(ν − 2), without its constant: Σ w·[ln Γ((ν + 1)/2) − ln Γ(ν/2) −
// ½·ln(νσ²) − ½(ν + 1)·ln(1 + r²/(νσ²))], with its gradient and Hessian
// in (u, v), from one pass: with q = r²/(νσ²) and t = q/(1 + q), ∂q/∂u =
// −q, ∂q/∂ν = −q/ν and ∂t = −t(1 − t)·(∂q/q). With kScaleOnly, only the
// u-slope and u-curvature, the rest NaN: the pass then takes no
// logarithm, which is most of its cost.
struct Quadratic {
  double value;
  double gradient[2];
  double hessian[3];  // (u, u), (u, v), (v, v)
};
template <bool kScaleOnly = false>
Quadratic residual_likelihood(VectorView r, VectorView w, double u, double v) {
  const double sigma2 = std::exp(u), gap = std::exp(v), nu = 2.0 + gap, a = nu * sigma2;
  double total = 0.0, tail = 0.0, t1 = 0.0, t2 = 0.0;
  for (std::size_t i = 0; i < r.size; ++i) {
    if (!(w[i] > 0.0)) continue;
    const double q = r[i] * r[i] / a;
    const double t = q / (1.0 + q);
    total += w[i];
    if constexpr (!kScaleOnly) tail += w[i] * std::log1p(q);
    t1 += w[i] * t;
    t2 += w[i] * t * (1.0 - t);
  }
  const double half = 0.5 * (nu + 1.0);
  if constexpr (kScaleOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, {-0.5 * total + half * t1, nan}, {-half * t2, nan, nan}};
  }
  Quadratic out{};
  out.value = total * (linalg::ln_gamma(half) - linalg::ln_gamma(0.5 * nu) - 0.5 * std::log(a)) - half * tail;
  const double d_nu = total * (0.5 * digamma(half) - 0.5 * digamma(0.5 * nu) - 0.5 / nu) - 0.5 * tail +
                      half * t1 / nu;
  const double h_nu_nu = total * (0.25 * trigamma(half) - 0.25 * trigamma(0.5 * nu) + 0.5 / (nu * nu)) +
                         t1 / nu - half * t1 / (nu * nu) - half * t2 / (nu * nu);
  out.gradient[0] = -0.5 * total + half * t1;
  out.gradient[1] = gap * d_nu;
  out.hessian[0] = -half * t2;
  out.hessian[1] = gap * (0.5 * t1 - half * t2 / nu);
  out.hessian[2] = gap * gap * h_nu_nu + gap * d_nu;
  return out;
}

// σ² profiled at ν = 2 + e^v, from u = ln σ²: the likelihood is concave in
// u (its curvature −½(ν + 1)·Σw·t(1 − t) < 0), so Newton steps find its
// maximum, each kept inside the bracket the slopes' signs have shown
// (bisected where it would leave it) and at most kProfileMaxStep long (a
// factor e² in σ²; the starts, from the sample's robust scale and then
// from the neighbouring ν, were at most 0.54 off on the bench's residuals;
// further out every t is near 0 or 1 and the curvature too small to
// steer by), until a step is shorter than kProfileStepTolerance. The steps
// converge quadratically, so that last one, taken, leaves u about 1e-8
// from the maximum (measured at most 4e-9 on the bench's residuals) and
// the likelihood, read there in the one pass that takes logarithms, short
// of the profile's by at most δ²·Σw·(ν + 1)/16 for u off by δ: far below
// the differences the grid and golden sections compare, so they pick the
// profile's own best cell and point. Where the sample holds too few
// nonzero residuals (a share up to 1/(ν + 1)) the likelihood grows without
// bound as σ² → 0 and the steps find no maximum: NaN, as for a non-finite
// pass.
constexpr int kProfileIterations = 100;
constexpr double kProfileStepTolerance = 1e-4;
constexpr double kProfileMaxStep = 2.0;
struct Profile {
  double u;
  double loglik;
};
Profile profile_at(double v, double u, VectorView r, VectorView w) {
  double below = -std::numeric_limits<double>::infinity(), above = std::numeric_limits<double>::infinity();
  for (int it = 0; it < kProfileIterations; ++it) {
    const Quadratic here = residual_likelihood<true>(r, w, u, v);
    const double slope = here.gradient[0], curvature = here.hessian[0];
    if (!(curvature < 0.0) || !std::isfinite(slope)) break;
    const double step = -slope / curvature;
    if (std::fabs(step) <= kProfileStepTolerance) return {u + step, residual_likelihood(r, w, u + step, v).value};
    (slope > 0.0 ? below : above) = u;
    double next = u + std::clamp(step, -kProfileMaxStep, kProfileMaxStep);
    if (!(next > below && next < above)) next = 0.5 * (below + above);
    u = next;
  }
  return {u, std::numeric_limits<double>::quiet_NaN()};
}

}  // namespace

TDist TDist::with_scale_from_means(VectorView y, VectorView w, VectorView mu) const {
  const Vector residuals = residuals_of(y, mu);
  return with_residual_scale(*this, y, w, VectorView(residuals));
}

TDist TDist::with_shape_from_means(VectorView y, VectorView w, VectorView mu) const {
  const Vector residuals = residuals_of(y, mu);
  // The start where the likelihood gives none; its scale takes two medians
  // of every row, more than the rest of the start, so only then.
  auto scaled = [&] { return with_residual_scale(*this, y, w, VectorView(residuals)); };
  const std::size_t stride = (y.size + kShapeStartRows - 1) / kShapeStartRows;
  Vector sample, weight;
  for (std::size_t i = 0; i < y.size; i += std::max<std::size_t>(stride, 1)) {
    if (!(w[i] > 0.0)) continue;
    sample.push_back(residuals[i]);
    weight.push_back(w[i]);
  }
  if (sample.empty()) return scaled();
  const double sample_scale = robust_scale(VectorView(sample), VectorView(weight));
  const double seed = sample_scale > 0.0 && std::isfinite(sample_scale) ? 2.0 * std::log(sample_scale)
                                                                        : std::log(scaled().sigma2);
  const double low = std::log(kMinStartNuGap), high = std::log(kMaxStartNuGap);
  // Each point's σ² starts from its neighbour's, a grid step away.
  auto at = [&](double log_gap, double u) {
    return profile_at(log_gap, u, VectorView(sample), VectorView(weight));
  };
  double best_gap = low;
  Profile best = at(low, seed);
  double from = best.u;
  for (double g = low + kShapeStartGridStep; g <= high; g += kShapeStartGridStep) {
    const Profile p = at(g, std::isfinite(from) ? from : seed);
    from = p.u;
    if (p.loglik > best.loglik) best = p, best_gap = g;
  }
  // Golden sections of the grid's neighbours of its best point.
  const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
  double a = std::max(low, best_gap - kShapeStartGridStep), b = std::min(high, best_gap + kShapeStartGridStep);
  double c = b - ratio * (b - a), d = a + ratio * (b - a);
  Profile pc = at(c, best.u), pd = at(d, best.u);
  while (b - a > kShapeStartTolerance) {
    if (pc.loglik > pd.loglik) {
      b = d, d = c, pd = pc;
      c = b - ratio * (b - a);
      pc = at(c, pd.u);
    } else {
      a = c, c = d, pc = pd;
      d = a + ratio * (b - a);
      pd = at(d, pc.u);
    }
  }
  const Profile& end = pc.loglik > pd.loglik ? pc : pd;
  const double gap = pc.loglik > pd.loglik ? c : d;
  if (end.loglik > best.loglik) best = end, best_gap = gap;
  if (!std::isfinite(best.loglik) || !std::isfinite(best.u)) return scaled();
  // Newton steps on all the rows from there: the sample leaves ln(ν − 2)
  // off by its sampling error (about 0.06 over 16,384 rows), which the
  // search's first steps would spend an evaluation on.
  double u = best.u, v = best_gap;
  Quadratic here = residual_likelihood(VectorView(residuals), w, u, v);
  for (int step = 0; step < kShapeStartSteps && std::isfinite(here.value); ++step) {
    const double det = here.hessian[0] * here.hessian[2] - here.hessian[1] * here.hessian[1];
    if (!(here.hessian[0] < 0.0 && det > 0.0)) break;  // not concave here: the grid's point stands
    double du = -(here.hessian[2] * here.gradient[0] - here.hessian[1] * here.gradient[1]) / det;
    const double dv = -(here.hessian[0] * here.gradient[1] - here.hessian[1] * here.gradient[0]) / det;
    const double next_v = std::clamp(v + dv, low, high);
    // Where a bound of the range cuts ν's step short, ln σ² takes the step
    // that goes with the move ν does make (the first row of the Newton
    // system): at the bound the steps then reach its own maximum in ln σ²
    // and stop, rather than pair ln σ² with moves ν never makes.
    if (next_v != v + dv) du = -(here.gradient[0] + here.hessian[1] * (next_v - v)) / here.hessian[0];
    if (std::fabs(du) <= kShapeStartStepTolerance && std::fabs(next_v - v) <= kShapeStartStepTolerance) {
      // A step this short is taken without a pass to test it: where the
      // Hessian is negative definite it raises the likelihood by its
      // quadratic model's ½·g'H⁻¹g up to the model's cubic error, smaller
      // by a factor of the step's length.
      u += du;
      v = next_v;
      break;
    }
    const Quadratic trial = residual_likelihood(VectorView(residuals), w, u + du, next_v);
    if (!(trial.value >= here.value)) break;
    u += du;
    v = next_v;
    here = trial;
  }
  return TDist{{}, 2.0 + std::exp(v), std::exp(u)};
}

Vector TDist::search_start(VectorView y, VectorView w) const {
  const double data = std::log(data_variance(y, w));
  const double log_sigma2 = std::clamp(std::log(sigma2), data - kStartLogSpread, data + kStartLogSpread);
  const double log_gap = std::clamp(std::log(nu - 2.0), std::log(kMinStartNuGap), std::log(kMaxStartNuGap));
  return {-log_sigma2, log_sigma2, log_gap};
}

Result<void> TDist::check_start() const {
  if (!(nu > 2.0 && std::isfinite(nu)))
    return invalid_parameter("scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=" +
                             common::format_double(nu));
  if (!(sigma2 > 0.0 && std::isfinite(sigma2)))
    return invalid_parameter("scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" +
                             common::format_double(sigma2));
  return {};
}

}  // namespace kavri::family
