#include "family/ocat.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/format.h"
#include "common/numeric.h"

namespace kavri::family {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double floored(double probability) { return common::floor_at(probability, kOcatProbabilityFloor); }

// exp(−|x|), the one exponential of a cut point x = c − η; 0 at an infinite
// x, as the exponential itself gives, without the call.
double end_exponential(double x) { return std::isinf(x) ? 0.0 : std::exp(-std::fabs(x)); }

// The logistic density's first `Orders` derivatives f, f′, f″, f‴ at x from
// e = exp(−|x|): f = e/(1 + e)², f′ = ∓(e − e²)/(1 + e)³ (the sign of −x),
// f″ = f·(1 − 6f) since (1 − 2F)² = 1 − 4f, and f‴ = f′·(1 − 12f); zeros
// off the finite line, so the infinite end cut points contribute nothing.
template <int Orders>
void density_derivatives(double x, double e, double* f) {
  if (!std::isfinite(x)) {
    for (int k = 0; k < Orders; ++k) f[k] = 0.0;
    return;
  }
  f[0] = e / ((1.0 + e) * (1.0 + e));
  f[1] = (x > 0.0 ? -1.0 : 1.0) * (e - e * e) / ((e + 1.0) * (e + 1.0) * (e + 1.0));
  if constexpr (Orders > 2) f[2] = f[0] * (1.0 - 6.0 * f[0]);
  if constexpr (Orders > 3) f[3] = f[1] * (1.0 - 12.0 * f[0]);
}

// F(b) − F(a) from ea = exp(−|a|) and eb = exp(−|b|): only exponentials
// of non-positive arguments where both ends are finite. An end category
// whose finite cut point lies beyond η takes 1/(exp(|x|) + 1) with its own
// exponential, the form that keeps P near 1 to its last bit.
double probability_of(double a, double b, double ea, double eb) {
  if (a == -kInf && b == kInf) return 1.0;
  if (a == -kInf) return 1.0 / ((b >= 0.0 ? eb : std::exp(-b)) + 1.0);
  if (b == kInf) return 1.0 / ((a <= 0.0 ? ea : std::exp(a)) + 1.0);
  if (b < 0.0) return eb / (eb + 1.0) - ea / (ea + 1.0);
  if (a > 0.0) return (ea - eb) / ((ea + 1.0) * (eb + 1.0));
  return (1.0 - eb * ea) / ((ea + 1.0) * (eb + 1.0));
}

// ∂c_j/∂t_m = exp(t_m) for m ≤ j − 2 (finite c_j), else 0; ∂²c_j/∂t_m² is
// the same.
double cut_slope(const Ocat& f, std::uint64_t j, std::size_t m) {
  if (j < 2 || j >= f.n_cats || m + 2 > j) return 0.0;
  return f.gaps[m];
}

// The derivatives of ln P in η and in the thresholds are cumulants of the
// ratios r = (F(b) − F(a))_S / P, S a set of differentiations: with x ∈
// {a, b} moving by −1 in η and by s_c in t_c (and ∂²x/∂t_c² = s_c), F(x)
// has ∂^k_η F = (−1)^k f^(k−1), ∂^k_η∂_c F = (−1)^k f^(k)·s_c and
// ∂^k_η∂_c∂_e F = (−1)^k (f^(k+1)·s_c·s_e + δ_ce f^(k)·s_c).

// r of η^k, k = 1 … 4: the row's own, shared by every threshold. The same
// ratio formed the other way round, (f(a) − f(b))/P for r1 say, has its
// bits (rounding is symmetric) but for the sign of a 0, and is read here.
struct EtaRatios {
  double r1, r2, r3, r4;
};
EtaRatios eta_ratios(const OcatRow& row) {
  const double p = row.probability;
  return {-(row.upper[0] - row.lower[0]) / p, (row.upper[1] - row.lower[1]) / p,
          -(row.upper[2] - row.lower[2]) / p, (row.upper[3] - row.lower[3]) / p};
}

// One threshold t_c at one row: its cut slopes at the row's ends and r of
// η^k t_c, k = 0 … 3. Only thresholds at or below the row's category move
// its cut points; every derivative in one that does not is 0, which the
// functions below return without forming it.
struct ThresholdRatios {
  double sa, sb;
  double r[4];
  bool moves;
};
ThresholdRatios threshold_ratios(const Ocat& f, const OcatRow& row, std::size_t c) {
  const double sa = cut_slope(f, row.category - 1, c), sb = cut_slope(f, row.category, c);
  ThresholdRatios t{.sa = sa, .sb = sb, .r = {}, .moves = sa != 0.0 || sb != 0.0};
  if (!t.moves) return t;
  const double p = row.probability;
  const double* a = row.lower;
  const double* b = row.upper;
  t.r[0] = (b[0] * sb - a[0] * sa) / p;
  t.r[1] = -(b[1] * sb - a[1] * sa) / p;
  t.r[2] = (b[2] * sb - a[2] * sa) / p;
  t.r[3] = -(b[3] * sb - a[3] * sa) / p;
  return t;
}

// dω/dη from P′/P = r1, P″/P = r2, P‴/P = r3: the third derivative of
// −2·ln P is −2·(P‴/P − 3P′P″/P² + 2P′³/P³).
double weight_slope_of(double prior_weight, const EtaRatios& x) {
  const double d1 = x.r1, d2 = x.r2, d3 = x.r3;
  const double third = -2.0 * (d3 - 3.0 * d1 * d2 + 2.0 * d1 * d1 * d1);
  return 0.5 * prior_weight * third;
}

ShapeSlopes slopes_of(const EtaRatios& x, const ThresholdRatios& t) {
  if (!t.moves) return {.deviance = 0.0, .eta = 0.0, .eta_eta = 0.0};
  // P's derivatives, each divided by P: in η (e, ee), in t_c (m) and mixed.
  const double m = t.r[0];
  const double e = x.r1;
  const double em = t.r[1];
  const double ee = x.r2;
  const double eem = t.r[2];
  return {.deviance = -2.0 * m,
          .eta = -2.0 * (em - e * m),
          .eta_eta = -2.0 * (eem - ee * m - 2.0 * e * em + 2.0 * e * e * m)};
}

// ∂⁴d/∂η³∂t_c: −2 times the cumulant of ln P from the r of η³t, η²t, ηt, t
// and η, η², η³.
double eta3_slope_of(const EtaRatios& x, const ThresholdRatios& t) {
  if (!t.moves) return 0.0;
  const double e1 = x.r1, e2 = x.r2, e3 = x.r3;
  const double tt = t.r[0], e1t = t.r[1], e2t = t.r[2], e3t = t.r[3];
  const double k = e3t - e3 * tt - 3.0 * e2t * e1 - 3.0 * e2 * e1t + 6.0 * e2 * e1 * tt + 6.0 * e1t * e1 * e1 -
                   6.0 * e1 * e1 * e1 * tt;
  return -2.0 * k;
}

// −∂⁴ln P/∂η⁴ per unit weight: κ4 = r4 − 4r3r1 − 3r2² + 12r2r1² − 6r1⁴.
double fourth_in_eta(const EtaRatios& x) {
  const double r1 = x.r1, r2 = x.r2, r3 = x.r3, r4 = x.r4;
  return r4 - 4.0 * r3 * r1 - 3.0 * r2 * r2 + 12.0 * r2 * r1 * r1 - 6.0 * r1 * r1 * r1 * r1;
}

// The pair (c, e) at one row, `same` for c = e.
ShapeCurvature curvature_of(const OcatRow& row, const EtaRatios& eta, const ThresholdRatios& tc,
                            const ThresholdRatios& te, bool same) {
  if (!tc.moves || !te.moves) return {.deviance = 0.0, .eta = 0.0, .eta_eta = 0.0};
  const double p = row.probability;
  const double* a = row.lower;
  const double* b = row.upper;
  // (f^(k+1)·s_c·s_e + δ_ce f^(k)·s_c) at one end.
  auto both = [&](const double* f, int k, double sc, double se) {
    double v = f[k + 1] * sc * se;
    if (same) v += f[k] * sc;
    return v;
  };
  const double ce = (both(b, 0, tc.sb, te.sb) - both(a, 0, tc.sa, te.sa)) / p;
  const double xce = -(both(b, 1, tc.sb, te.sb) - both(a, 1, tc.sa, te.sa)) / p;
  const double xxce = (both(b, 2, tc.sb, te.sb) - both(a, 2, tc.sa, te.sa)) / p;
  const double x = eta.r1, xx = eta.r2;
  const double c1 = tc.r[0], e1 = te.r[0];
  const double xc = tc.r[1], xe = te.r[1];
  const double xxc = tc.r[2], xxe = te.r[2];
  // Third cumulant κ(x, c, e) and fourth κ(x, x, c, e).
  const double k3 = xce - xc * e1 - xe * c1 - ce * x + 2.0 * x * c1 * e1;
  const double k4 = xxce - 2.0 * xce * x - xxc * e1 - xxe * c1 - xx * ce - 2.0 * xc * xe + 2.0 * xx * c1 * e1 +
                    4.0 * xc * x * e1 + 4.0 * xe * x * c1 + 2.0 * ce * x * x - 6.0 * x * x * c1 * e1;
  // ∂²d/∂t_c∂t_e from P's own second slope.
  double mce = b[1] * tc.sb * te.sb - a[1] * tc.sa * te.sa;
  if (same) mce += b[0] * tc.sb - a[0] * tc.sa;
  return {.deviance = -2.0 * (mce / p - c1 * e1), .eta = -2.0 * k3, .eta_eta = -2.0 * k4};
}

}  // namespace

Ocat ocat_new(Vector thresholds, std::uint64_t n_cats) {
  Vector gaps(thresholds.size());
  for (std::size_t j = 0; j < gaps.size(); ++j) gaps[j] = std::exp(thresholds[j]);
  Vector cuts(n_cats + 1);
  cuts[0] = -kInf;
  cuts[1] = -1.0;
  for (std::uint64_t i = 2; i + 1 <= n_cats; ++i) cuts[i] = cuts[i - 1] + gaps[i - 2];
  cuts[n_cats] = kInf;
  return Ocat{{}, std::move(thresholds), n_cats, std::move(cuts), std::move(gaps)};
}

Ocat ocat_identity(std::uint64_t n_cats) { return ocat_new(Vector(n_cats - 2, 0.0), n_cats); }

Ocat Ocat::family_from_theta(std::span<const double> shape) const {
  if (n_cats == 2) return ocat_new(thresholds, n_cats);
  return ocat_new(Vector(shape.begin(), shape.end()), n_cats);
}

Vector ocat_cut_points(const Ocat& family) { return family.cuts; }

std::uint64_t ocat_category_rounded(double y, std::uint64_t n_cats) {
  const std::int64_t k = common::saturating_to_i64(common::round_half_away(y));
  if (k <= 0) return 1;
  if (static_cast<std::uint64_t>(k) >= n_cats) return n_cats;
  return static_cast<std::uint64_t>(k);
}

double ocat_category_probability(double a, double b) {
  return probability_of(a, b, end_exponential(a), end_exponential(b));
}

OcatRow ocat_row(OcatBounds bounds, double eta, std::uint64_t category) {
  const double a = bounds.lower - eta, b = bounds.upper - eta;
  const double ea = end_exponential(a), eb = end_exponential(b);
  OcatRow row{.category = category, .probability = floored(probability_of(a, b, ea, eb)), .lower = {}, .upper = {}};
  density_derivatives<4>(a, ea, row.lower);
  density_derivatives<4>(b, eb, row.upper);
  return row;
}

OcatRow Ocat::row_state(double y, double eta) const {
  const std::uint64_t k = ocat_category(y, n_cats);
  return ocat_row({cuts[k - 1], cuts[k]}, eta, k);
}

Result<void> Ocat::check_response(VectorView y) const {
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!std::isfinite(y[i])) return non_finite_response(y[i], i);
    // A non-integer y is refused, not rounded: 2.3 is no category.
    const double rounded = common::round_half_away(y[i]);
    const std::int64_t k = common::saturating_to_i64(rounded);
    if (rounded == y[i] && k >= 1 && static_cast<std::uint64_t>(k) <= n_cats) continue;
    return invalid_parameter("Ocat requires y to be an integer in 1..=" + common::format_count(n_cats) +
                             "; got y=" + common::format_double(y[i]) + " at row " + common::format_count(i));
  }
  return {};
}

double Ocat::unit_deviance(const OcatRow& row) const { return -2.0 * std::log(row.probability); }
double Ocat::unit_deviance(double y, double eta) const { return unit_deviance(row_state(y, eta)); }

double Ocat::weighted_deviance(VectorView y, VectorView eta, VectorView w) const {
  return ocat_deviance(y, *this, eta, w);
}

double ocat_bounded_deviance(OcatBounds bounds, double eta) {
  const double a = bounds.lower - eta, b = bounds.upper - eta;
  return -2.0 * std::log(floored(probability_of(a, b, end_exponential(a), end_exponential(b))));
}

namespace {

// d1 and d2 from the floored P and the densities at the two ends.
OcatRowDerivatives derivatives_of(double p, double a, double b, double ea, double eb) {
  double fa[2], fb[2];
  density_derivatives<2>(a, ea, fa);
  density_derivatives<2>(b, eb, fb);
  const double slope = fa[0] - fb[0];
  return {(slope * -2.0) / p, ((slope * slope / p) + (fa[1] - fb[1])) * 2.0 / p};
}

}  // namespace

OcatRowDerivatives ocat_bounded_derivatives(OcatBounds bounds, double eta) {
  const double a = bounds.lower - eta, b = bounds.upper - eta;
  const double ea = end_exponential(a), eb = end_exponential(b);
  return derivatives_of(floored(probability_of(a, b, ea, eb)), a, b, ea, eb);
}

OcatRowFit ocat_bounded_row(OcatBounds bounds, double eta) {
  const double a = bounds.lower - eta, b = bounds.upper - eta;
  const double ea = end_exponential(a), eb = end_exponential(b);
  const double p = floored(probability_of(a, b, ea, eb));
  return {.deviance = -2.0 * std::log(p), .derivatives = derivatives_of(p, a, b, ea, eb)};
}

double ocat_deviance(VectorView y, const Ocat& family, VectorView eta, VectorView w) {
  const Vector& c = family.cuts;
  double d = 0.0;
  for (std::size_t i = 0; i < eta.size; ++i) {
    const std::uint64_t k = ocat_category(y[i], family.n_cats);
    d += w[i] * ocat_bounded_deviance({c[k - 1], c[k]}, eta[i]);
  }
  return d;
}

OcatDerivatives ocat_eta_derivatives(VectorView y, const Ocat& family, VectorView eta) {
  const Vector& c = family.cuts;
  OcatDerivatives out{Vector(eta.size), Vector(eta.size)};
  for (std::size_t i = 0; i < eta.size; ++i) {
    const std::uint64_t k = ocat_category(y[i], family.n_cats);
    const OcatRowDerivatives d = ocat_bounded_derivatives({c[k - 1], c[k]}, eta[i]);
    out.d1[i] = d.d1;
    out.d2[i] = d.d2;
  }
  return out;
}

double Ocat::working_weight_slope(double prior_weight, const OcatRow& row) const {
  return weight_slope_of(prior_weight, eta_ratios(row));
}
double Ocat::working_weight_slope(double prior_weight, double y, double eta) const {
  return working_weight_slope(prior_weight, row_state(y, eta));
}

ShapeSlopes Ocat::deviance_shape_slopes(const OcatRow& row, std::size_t c) const {
  return slopes_of(eta_ratios(row), threshold_ratios(*this, row, c));
}
ShapeSlopes Ocat::deviance_shape_slopes(double y, double eta, std::size_t c) const {
  return deviance_shape_slopes(row_state(y, eta), c);
}

double Ocat::deviance_shape_curvature(const OcatRow& row, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature_slopes(row, c, e).deviance;
}
double Ocat::deviance_shape_curvature(double y, double eta, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature(row_state(y, eta), c, e);
}

double Ocat::working_weight_curvature(double prior_weight, const OcatRow& row) const {
  return -prior_weight * fourth_in_eta(eta_ratios(row));
}
double Ocat::working_weight_curvature(double prior_weight, double y, double eta) const {
  return working_weight_curvature(prior_weight, row_state(y, eta));
}

double Ocat::deviance_shape_eta3_slope(const OcatRow& row, std::size_t c) const {
  return eta3_slope_of(eta_ratios(row), threshold_ratios(*this, row, c));
}
double Ocat::deviance_shape_eta3_slope(double y, double eta, std::size_t c) const {
  return deviance_shape_eta3_slope(row_state(y, eta), c);
}

ShapeCurvature Ocat::deviance_shape_curvature_slopes(const OcatRow& row, std::size_t c, std::size_t e) const {
  // Formed in one order, so that (e, c) has the bits of (c, e).
  if (c > e) std::swap(c, e);
  return curvature_of(row, eta_ratios(row), threshold_ratios(*this, row, c), threshold_ratios(*this, row, e), c == e);
}
ShapeCurvature Ocat::deviance_shape_curvature_slopes(double y, double eta, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature_slopes(row_state(y, eta), c, e);
}

void Ocat::shape_row(double w, double y, double eta, ShapeRowTerms& out) const {
  const OcatRow row = row_state(y, eta);
  const EtaRatios x = eta_ratios(row);
  if (out.weight_slopes) {
    out.weight_slope = weight_slope_of(w, x);
    out.weight_curvature = -w * fourth_in_eta(x);
  }
  // Each threshold's ratios formed once, where they fit here (a pair
  // beyond forms its second threshold's again).
  constexpr std::size_t kHeld = 8;
  ThresholdRatios held[kHeld];
  const std::size_t k = thresholds.size();
  for (std::size_t c = 0; c < k; ++c) {
    const ThresholdRatios tc = threshold_ratios(*this, row, c);
    if (c < kHeld) held[c] = tc;
    if (!out.slopes.empty()) out.slopes[c] = slopes_of(x, tc);
    if (!out.eta3.empty()) out.eta3[c] = eta3_slope_of(x, tc);
  }
  if (out.curvature.empty()) return;
  for (std::size_t c = 0; c < k; ++c) {
    const ThresholdRatios tc = c < kHeld ? held[c] : threshold_ratios(*this, row, c);
    for (std::size_t e = c; e < k; ++e) {
      // A threshold that leaves the row alone needs no second one.
      const ThresholdRatios te = e == c || !tc.moves ? tc : e < kHeld ? held[e] : threshold_ratios(*this, row, e);
      out.curvature[shape_pair(c, e, k)] = curvature_of(row, x, tc, te, e == c);
    }
  }
}

Vector Ocat::saturated_shape_gradient(VectorView /*y*/, VectorView /*w*/) const {
  return Vector(thresholds.size(), 0.0);
}

linalg::Matrix Ocat::saturated_shape_hessian(VectorView /*y*/, VectorView /*w*/) const {
  return linalg::Matrix(thresholds.size(), thresholds.size());
}

}  // namespace kavri::family
