// The Tweedie family with power 1 < p < 2: non-negative responses mixing
// exact zeros with positive values (compound Poisson–gamma), variance φ·μ^p
// and log link. p and φ are searched jointly with the smoothing parameter
// on t1 = ln φ and t2 = ln((p − 1)/(2 − p)); φ is also the criterion's
// scale. The density at μ = y is the series W(y) = Σ_j exp(ℓ_j), summed in
// a window around its largest term, or for a window that would start
// beyond `kTweedieAsymptoticStart` its saddlepoint expansion.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "family/family.h"
#include "family/link.h"
#include "family/shape_curvature.h"

namespace kavri::family {

// Shape clamps of `family_from_theta`.
inline constexpr double kTweedieMinPower = 1.05;
inline constexpr double kTweedieMaxPower = 1.95;
inline constexpr double kTweedieMinPhi = 1e-6;
// φ inside the likelihood and gradient formulas.
inline constexpr double kTweediePhiFloor = 1e-12;
// Terms below 2^-64 of the window's start term are dropped: 64·ln 2. The
// start term is at most the sum and past the peak the terms fall off at
// least geometrically, so the dropped tails stay below the last bit of
// every window sum, for windows as wide as the series gets.
inline constexpr double kTweedieWindowDrop = 44.3614195558365;
// The upward walk adds at most max(1000, ⌈24·√j0⌉) terms past the start
// j0: the series around its peak spreads over about √j0 terms.
inline constexpr std::int64_t kTweedieMinUpwardTerms = 1000;
inline constexpr double kTweedieUpwardSpread = 24.0;
// From this start index on, the series is replaced by its expansion
//   s = −½·(ln(2πφ) + p·ln y) + p(p − 3)·φ·y^(p−2)/24,
// within 1e-10 of the log-density for 1.05 ≤ p ≤ 1.95, so no observation
// walks more than about 2·10^4 terms.
inline constexpr std::int64_t kTweedieAsymptoticStart = 100000;
// A window's terms ω_j = exp(ℓ_j − ℓ_j0) are chained, ω_(j±1) = ω_j times
// the ratio e^(±(b_(j+1) − b_j))·y^(∓α) with b_j the y-free part of ℓ_j
// (its ratios tabled per call), where the start term's parts |b_j0| and
// |j0·α·ln y| are at most 2^7: there a term's own exp(ℓ_j − ℓ_j0) carries
// rounding of up to about 2^7·ε in its exponent, more than the few ε each
// chained step adds. Other rows take each term's own exp.
inline constexpr double kTweedieChainBound = 128.0;
// A chained term ω_j ≥ 2^-63 is not the first below the window's drop: ln ω_j
// ≥ −43.67 while the drop is at −44.36, and ln ω_j and the ℓ_j − ℓ_j0 the
// walk tests differ by rounding alone, below 10^-10 for any window that
// chains. Such a term's ℓ_j is not formed for the test.
inline constexpr double kTweedieSureTerm = 0x1p-63;

// The weighted constant c(y) of `Tweedie::saturated_loglik` with the row
// sums its shape gradient and Hessian and the analytic shape gradient are
// formed from, all at one φ from one walk of each row's window
// (`Tweedie::saturated_terms`).
struct TweedieSaturatedTerms {
  double loglik;
  double rows;            // n
  double log_phi, power;  // Σ w·∂s/∂ln φ and Σ w·∂s/∂p, s a row's log-density at μ = y
  double uu, up, pp;      // its second derivatives
  double deviance_power;  // Σ w·∂d/∂p
};

struct Tweedie : LogLink {
  double p;    // the variance power, 1 < p < 2
  double phi;  // the dispersion φ > 0

  static constexpr std::string_view display_name() { return "Tweedie"; }
  static constexpr ScaleRule scale_rule() { return ScaleRule::ShapeParameter; }
  static constexpr InnerFitKind inner_fit_kind() { return InnerFitKind::Pirls; }
  [[nodiscard]] static Result<void> check_response(VectorView y) {
    return check_domain(y, display_name(), ResponseDomain::NonNegative);
  }
  double scale() const { return phi; }

  // max(m^p, 1e-300), m = max(μ, 1e-300).
  double variance(double mu) const { return common::floor_at(std::pow(log_floor(mu), p), kLogFloor); }
  // m = max(μ, 1e-300); y > 0: 2·[y^(2−p)/((1−p)(2−p)) − y·m^(1−p)/(1−p) +
  // m^(2−p)/(2−p)]; otherwise 2·m^(2−p)/(2−p).
  double unit_deviance(double y, double mu) const;
  double weighted_deviance(VectorView y, VectorView mu, VectorView w) const {
    return sum_weighted_unit_deviances(*this, y, mu, w);
  }
  static Vector initial_mu(VectorView y) { return floored_copy(y, kCountStartFloor); }
  // W = w·m^(2−p) while m^p is above its floor, so dW/dη = (2 − p)·W.
  double working_weight_slope(double prior_weight, double /*y*/, double mu) const {
    const double g = link_derivative(mu);
    return (2.0 - p) * (prior_weight / ((variance(mu) * g) * g));
  }
  // α = 1 + (y − μ)·(V'/V + g''/g') = 1 + (p − 1)(y − μ)/μ, at least
  // 2 − p for y ≥ 0.
  double observed_weight_factor(double y, double mu) const {
    const double m = log_floor(mu);
    return 1.0 + (p - 1.0) * ((y - m) / m);
  }
  // ω = w·[(2 − p)·m^(2−p) + (p − 1)·y·m^(1−p)], so dω/dη =
  // W·[(2 − p)² − (p − 1)²·y/m] with W = w·m^(2−p), and d²ω/dη² =
  // W·[(2 − p)³ + (p − 1)³·y/m]; from `shape_row`.
  double observed_weight_slope(double prior_weight, double y, double mu) const;
  double observed_weight_curvature(double prior_weight, double y, double mu) const;
  // Σ_i ln f(y_i; μ = y_i, p, φ) from −0.0 with unit prior weights.
  double saturated_loglik(VectorView y, double dispersion) const;
  // The same with row i counted w_i times, as in the deviance: a weight is
  // a replication count (2 is the row twice, 0 drops it).
  double saturated_loglik(VectorView y, VectorView w, double dispersion) const;

  // Slopes in t1 = ln φ (c = 0; the deviance does not read φ) and t2 (c =
  // 1, dp/dt2 = (p − 1)(2 − p)), clamps left out.
  ShapeSlopes deviance_shape_slopes(double y, double mu, std::size_t c) const;
  double deviance_shape_curvature(double y, double mu, std::size_t c, std::size_t e) const;
  // The same with ∂²/∂t_c∂t_e of ∂d/∂η and ∂²d/∂η², and ∂⁴d/∂η³∂t_c.
  ShapeCurvature deviance_shape_curvature_slopes(double y, double mu, std::size_t c, std::size_t e) const;
  double deviance_shape_eta3_slope(double y, double mu, std::size_t c) const;
  // All of the above that `terms` asks for from one set of the row's
  // powers and logarithms (shape_curvature.h).
  void shape_row(double w, double y, double mu, ShapeRowTerms& terms) const;
  // The criterion's scale φ is the first shape coordinate's exp.
  static constexpr std::size_t scale_coordinate() { return 0; }
  // ∂c/∂t of the weighted `saturated_loglik` at the value's φ, from the
  // series window: the moments of j over the window's terms.
  Vector saturated_shape_gradient(VectorView y, VectorView w) const;
  // Its Hessian, from the window's second moments of j and of dℓ_j/dp.
  linalg::Matrix saturated_shape_hessian(VectorView y, VectorView w) const;
  // `saturated_loglik`(y, w, φ), `analytic_shape_score_gradient`(y, μ, w,
  // ·, ·, φ) and, at the family's own φ, `saturated_shape_hessian`(y, w)
  // from one walk of each row's window instead of three; the overloads that
  // take the result give each bit for bit (the two value-and-slope walks
  // keep their own start terms and stopping rules).
  TweedieSaturatedTerms saturated_terms(VectorView y, VectorView mu, VectorView w, double dispersion) const;
  static double saturated_loglik(const TweedieSaturatedTerms& terms) { return terms.loglik; }
  linalg::Matrix saturated_shape_hessian(const TweedieSaturatedTerms& terms) const;

  Tweedie family_from_theta(std::span<const double> shape) const;
  Vector theta_from_family() const { return {std::log(phi), std::log((p - 1.0) / (2.0 - p))}; }
  // "tweedie p must be in (1, 2); got tweedie_p={}" unless 1 < p < 2, then
  // "Tweedie dispersion init_phi must be a positive finite scalar; got
  // init_phi={}" unless 0 < φ < ∞.
  [[nodiscard]] Result<void> check_start() const;
  // The coordinates a search starts from: `theta_from_family` moved onto
  // the range where `family_from_theta` does not clamp (ln φ ≥ ln 1e-6,
  // |ln((p − 1)/(2 − p))| ≤ ln 19). V is flat beyond, so a start deep in
  // the clamped range is a step that only the other coordinates could leave.
  Vector start_theta() const;
  // The unit of y a model is fitted in: the weighted mean of y (1 where it
  // is not positive and finite). The Tweedie model of y/s with dispersion
  // φ/s^(2−p) is that of y with φ, its intercept lower by ln s and its λ by
  // the factor s^(2−p): V differs by the constant `unit_log_jacobian`.
  // Fitting in the data's own unit keeps the fit's absolute floors (means,
  // φ) and the search's steps at the size they were made for, and makes
  // y × c give the same fit in other units.
  static double response_unit(VectorView y, VectorView w);
  // V of y less V of y/s: Σ w·ln s over the rows with y > 0, whose density
  // in units of y is that in units of s over s. A zero is a point mass,
  // P(y = 0) = exp(−μ^(2−p)/(φ(2 − p))) the same in every unit.
  static double unit_log_jacobian(VectorView y, VectorView w, double s);
  // This value in units of s.
  Tweedie in_unit(double s) const { return Tweedie{{}, p, phi / std::pow(s, 2.0 - p)}; }
  // A search vector [ρ, ln φ, power coordinate] of a fit in units of s, in
  // the units of y: ρ and ln φ move by (2 − p)·ln s with the p of the power
  // coordinate.
  Vector search_vector_from_unit(double s, VectorView v) const;
  // The start value with φ the Pearson estimate of an intercept-only fit,
  // Σ w(y − ȳ)²/ȳ^p / Σ w (1 where the data give none): y × c starts at
  // φ·c^(2−p), the dispersion of the same model in those units.
  Tweedie with_scale_from_data(VectorView y, VectorView w) const;
  // The same about the means m of a pilot fit, Σ w(y − m)²/m^p / Σ w (the
  // data's own where they give none): the spread of y about its mean also
  // counts the smooth's own variation as dispersion.
  Tweedie with_scale_from_means(VectorView y, VectorView w, VectorView mu) const;
  // The search's start [ρ, ln φ, ln((p − 1)/(2 − p))]: `start_theta` with
  // ln φ also within `kStartLogSpread` of the data's, and ρ = ln φ: the
  // penalized deviance balances λ against φ, so the start moves with the
  // units as the optimum does.
  Vector search_start(VectorView y, VectorView w) const;
  double reported_scale() const { return phi; }
  static constexpr bool has_analytic_shape_grad() { return true; }
  // [g1, g2], the derivatives in (t1, t2), at fixed coefficients, means and
  // penalty, of (D + P)/(2φ) − (M_p/2)·ln(2πφ) − c(y; p, φ), with
  // k = n − M_p; p is the value's, φ the `dispersion` given. Row i counts
  // w_i times, in the deviance's p-derivative as in c(y); the overload
  // without weights takes them as ones.
  std::optional<Vector> analytic_shape_score_gradient(VectorView y, VectorView mu, VectorView w,
                                                      double penalized_deviance, double count, double dispersion) const;
  std::optional<Vector> analytic_shape_score_gradient(const TweedieSaturatedTerms& terms, double penalized_deviance,
                                                      double count, double dispersion) const;
  std::optional<Vector> analytic_shape_score_gradient(VectorView y, VectorView mu, double penalized_deviance,
                                                      double count, double dispersion) const {
    return analytic_shape_score_gradient(y, mu, unit_weights(y.size), penalized_deviance, count, dispersion);
  }
};
static_assert(PirlsFamily<Tweedie>);
static_assert(HasWorkingWeightSlope<Tweedie>);
static_assert(HasWeightedShapeGradient<Tweedie>);
static_assert(HasObservedWeightFactor<Tweedie>);
static_assert(HasShapeDerivatives<Tweedie>);
static_assert(HasSaturatedShapeCurvature<Tweedie>);
static_assert(HasShapeHessian<Tweedie>);
static_assert(HasShapeRow<Tweedie>);
static_assert(HasSaturatedTerms<Tweedie>);
static_assert(HasScaleCoordinate<Tweedie>);

constexpr Tweedie tweedie_log(double p, double phi) { return Tweedie{{}, p, phi}; }

// acc + ln f(y; μ = y, p, φ) for one observation; y ≤ 0 adds 0.0.
double tweedie_saturated_loglik(double p, double phi, double acc, double y);

}  // namespace kavri::family
