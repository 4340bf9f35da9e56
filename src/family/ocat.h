// The ordered categorical family: a response in categories 1 … R falls
// into category k with probability F(c_k − η) − F(c_{k−1} − η), F the
// logistic distribution function, c_0 = −∞ < c_1 = −1 ≤ … ≤ c_R = +∞. The
// interior cut points are parametrised by the logarithms of their gaps (the
// thresholds), which the shape search estimates. Identity link; the family
// is fitted by full Newton steps from the derivatives below, not by
// re-weighted least squares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "family/family.h"
#include "family/link.h"
#include "family/shape_curvature.h"

namespace kavri::family {

// The floor of a category probability, the smallest normal double, so that
// no unit deviance exceeds −2·ln(2.2250738585072014e-308).
inline constexpr double kOcatProbabilityFloor = 2.2250738585072014e-308;

struct OcatRow;

struct Ocat : IdentityLink {
  Vector thresholds;      // n_cats − 2 log gaps: thresholds[j] = ln(c_{j+2} − c_{j+1})
  std::uint64_t n_cats;   // R ≥ 3
  // Formed from the thresholds once, by `ocat_new`, so that no row takes an
  // exponential of them: c_0 … c_R as `ocat_cut_points` states them, and
  // gaps[j] = exp(thresholds[j]), the slope of c_i in t_j for i ≥ j + 2.
  // Only `check_response` reads a value without them.
  Vector cuts;
  Vector gaps;

  static constexpr std::string_view display_name() { return "Ocat"; }
  static constexpr ScaleRule scale_rule() { return ScaleRule::Fixed; }
  static constexpr InnerFitKind inner_fit_kind() { return InnerFitKind::FullNewton; }
  // "Ocat requires y to be an integer in 1..={}; got y={} at row {}" at the
  // first row whose response is not an integer in 1 … n_cats.
  [[nodiscard]] Result<void> check_response(VectorView y) const;

  // The row at (y, η) whose state every per-row function below reads; a
  // caller that needs several quantities of one row forms it once and
  // passes it in place of (y, η), to the same bits.
  OcatRow row_state(double y, double eta) const;

  // −2·ln P′, P′ the floored probability of y's category at η = `eta`.
  double unit_deviance(double y, double eta) const;
  double unit_deviance(const OcatRow& row) const;
  // Σ_i w_i·(−2·ln P′_i) from 0.0 (`ocat_deviance`).
  double weighted_deviance(VectorView y, VectorView eta, VectorView w) const;
  // The criterion subtracts no saturated term for this family.
  static double saturated_loglik(VectorView /*y*/, double /*phi*/) { return 0.0; }
  // The Newton fit's weight is W = w·d2/2, so dW/dη = w·d3/2 with d3 the
  // third η-derivative of −2·ln P (floors of P and of W aside).
  double working_weight_slope(double prior_weight, double y, double eta) const;
  double working_weight_slope(double prior_weight, const OcatRow& row) const;
  // d²W/dη² = w·½∂⁴d/∂η⁴ likewise.
  double working_weight_curvature(double prior_weight, double y, double eta) const;
  double working_weight_curvature(double prior_weight, const OcatRow& row) const;

  // Slopes in threshold c (η in place of μ): the row's probability P moves
  // with its two cut points, ∂P/∂t_c = f(b)·∂c_k/∂t_c − f(a)·∂c_{k−1}/∂t_c,
  // f the logistic density; the floor of P is not differentiated.
  ShapeSlopes deviance_shape_slopes(double y, double eta, std::size_t c) const;
  ShapeSlopes deviance_shape_slopes(const OcatRow& row, std::size_t c) const;
  double deviance_shape_curvature(double y, double eta, std::size_t c, std::size_t e) const;
  double deviance_shape_curvature(const OcatRow& row, std::size_t c, std::size_t e) const;
  // The same with ∂²/∂t_c∂t_e of ∂d/∂η and ∂²d/∂η², and ∂⁴d/∂η³∂t_c: the
  // cumulants of ln P from the derivatives of P, each a difference of the
  // logistic density's derivatives at the two cut points.
  ShapeCurvature deviance_shape_curvature_slopes(double y, double eta, std::size_t c, std::size_t e) const;
  ShapeCurvature deviance_shape_curvature_slopes(const OcatRow& row, std::size_t c, std::size_t e) const;
  double deviance_shape_eta3_slope(double y, double eta, std::size_t c) const;
  double deviance_shape_eta3_slope(const OcatRow& row, std::size_t c) const;
  // All of a row's shape quantities from one row state (`ShapeRowTerms`),
  // each to the bit of its function above; η in place of μ.
  void shape_row(double w, double y, double eta, ShapeRowTerms& out) const;
  // No saturated term: zeros.
  Vector saturated_shape_gradient(VectorView y, VectorView w) const;
  linalg::Matrix saturated_shape_hessian(VectorView y, VectorView w) const;

  // The shape coordinates are the thresholds themselves. A value without
  // thresholds (n_cats = 2) keeps its own.
  Ocat family_from_theta(std::span<const double> shape) const;
  Vector theta_from_family() const { return thresholds; }
  bool has_analytic_shape_grad() const { return thresholds.empty(); }
  static std::optional<Vector> analytic_shape_score_gradient(VectorView /*y*/, VectorView /*mu*/,
                                                             double /*penalized_deviance*/, double /*count*/,
                                                             double /*phi*/) {
    return std::nullopt;
  }
};
static_assert(Family<Ocat>);
static_assert(HasWorkingWeightSlope<Ocat>);
static_assert(HasShapeDerivatives<Ocat>);
static_assert(HasWorkingWeightCurvature<Ocat>);
static_assert(HasShapeHessian<Ocat>);
static_assert(HasShapeRow<Ocat>);

// Takes the thresholds and forms the cut points and gaps; n_cats ≥ 3 and
// thresholds.size() = n_cats − 2 are the caller's to ensure.
Ocat ocat_new(Vector thresholds, std::uint64_t n_cats);
// Every gap 1: cut points −∞, −1, 0, 1, …, R − 3, +∞.
Ocat ocat_identity(std::uint64_t n_cats);

// c_0 … c_R: −∞, −1, then c_i = c_{i−1} + exp(thresholds[i − 2]), +∞.
Vector ocat_cut_points(const Ocat& family);
// y rounded half away from zero, saturated to 64 bits (NaN gives 0), then
// clamped to 1 … n_cats. Inline, as the fits read it per row per refit: a
// fitted response is an integer category already, which needs no rounding
// (below 2^52 the conversion is exact and a fraction shows).
std::uint64_t ocat_category_rounded(double y, std::uint64_t n_cats);
inline std::uint64_t ocat_category(double y, std::uint64_t n_cats) {
  constexpr double kTwoTo52 = 4503599627370496.0;
  if (y >= 1.0 && y < kTwoTo52) {
    const auto k = static_cast<std::uint64_t>(y);
    if (static_cast<double>(k) == y) return k >= n_cats ? n_cats : k;
  }
  return ocat_category_rounded(y, n_cats);
}
// F(b) − F(a) with a = c_{k−1} − η, b = c_k − η, before the floor; only
// exponentials of non-positive arguments are taken where both ends are
// finite.
double ocat_category_probability(double a, double b);
// Σ_i w_i·(−2·ln P′_i) over the entries of η.
double ocat_deviance(VectorView y, const Ocat& family, VectorView eta, VectorView w);

// First and second η-derivatives of the unit deviance, without weights.
struct OcatDerivatives {
  Vector d1;
  Vector d2;
};
OcatDerivatives ocat_eta_derivatives(VectorView y, const Ocat& family, VectorView eta);

// The cut points either side of one response's category, (c_{k−1}, c_k):
// all that a row's deviance and derivatives read of y and the family value,
// so a fit that evaluates many η forms them once. The two functions below
// are the per-row steps of `ocat_deviance` and `ocat_eta_derivatives`, to
// the bit.
struct OcatBounds {
  double lower;
  double upper;
};
// One row at η: its category k, the floored probability P′ and the
// logistic density's derivatives f, f′, f″, f‴ at a = c_{k−1} − η and at
// b = c_k − η (zeros at an infinite end), all from one exponential
// exp(−|x|) per finite end (a second only for P of an end category whose
// finite cut point lies on the far side of η). Every per-row quantity of
// the family is a rational function of these.
struct OcatRow {
  std::uint64_t category;
  double probability;
  double lower[4];
  double upper[4];
};
OcatRow ocat_row(OcatBounds bounds, double eta, std::uint64_t category);

// −2·ln P′ at η.
double ocat_bounded_deviance(OcatBounds bounds, double eta);
struct OcatRowDerivatives {
  double d1;
  double d2;
};
OcatRowDerivatives ocat_bounded_derivatives(OcatBounds bounds, double eta);
// Both of the above from one formation of the row, to their bits: a
// Newton fit that takes a trial's deviance and then, where it accepts the
// trial, the system at the same η forms the row's exponentials once.
struct OcatRowFit {
  double deviance;
  OcatRowDerivatives derivatives;
};
OcatRowFit ocat_bounded_row(OcatBounds bounds, double eta);

}  // namespace kavri::family
