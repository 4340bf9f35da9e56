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

std::uint64_t ocat_category(double y, std::uint64_t n_cats) {
  // A fitted response is an integer category already: no rounding. Below
  // 2^52 the conversion is exact and a fraction shows.
  constexpr double kTwoTo52 = 4503599627370496.0;
  if (y >= 1.0 && y < kTwoTo52) {
    const auto k = static_cast<std::uint64_t>(y);
    if (static_cast<double>(k) == y) return k >= n_cats ? n_cats : k;
  }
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

OcatRowDerivatives ocat_bounded_derivatives(OcatBounds bounds, double eta) {
  const double a = bounds.lower - eta, b = bounds.upper - eta;
  const double ea = end_exponential(a), eb = end_exponential(b);
  const double p = floored(probability_of(a, b, ea, eb));
  double fa[2], fb[2];
  density_derivatives<2>(a, ea, fa);
  density_derivatives<2>(b, eb, fb);
  const double slope = fa[0] - fb[0];
  return {(slope * -2.0) / p, ((slope * slope / p) + (fa[1] - fb[1])) * 2.0 / p};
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
  // P' = f(a) − f(b), P'' = f'(b) − f'(a), P''' = f''(a) − f''(b); the
  // third derivative of −2·ln P is −2·(P'''/P − 3P'P''/P² + 2P'³/P³).
  const double p = row.probability;
  const double d1 = (row.lower[0] - row.upper[0]) / p;
  const double d2 = (row.upper[1] - row.lower[1]) / p;
  const double d3 = (row.lower[2] - row.upper[2]) / p;
  const double third = -2.0 * (d3 - 3.0 * d1 * d2 + 2.0 * d1 * d1 * d1);
  return 0.5 * prior_weight * third;
}
double Ocat::working_weight_slope(double prior_weight, double y, double eta) const {
  return working_weight_slope(prior_weight, row_state(y, eta));
}

ShapeSlopes Ocat::deviance_shape_slopes(const OcatRow& row, std::size_t c) const {
  const std::uint64_t k = row.category;
  const double sa = cut_slope(*this, k - 1, c), sb = cut_slope(*this, k, c);
  const double p = row.probability;
  const double fa = row.lower[0], fb = row.upper[0];
  const double f1a = row.lower[1], f1b = row.upper[1];
  // P's derivatives, each divided by P: in η (e, ee), in t_c (m) and mixed.
  const double m = (fb * sb - fa * sa) / p;
  const double e = (fa - fb) / p;
  const double em = (f1a * sa - f1b * sb) / p;
  const double ee = (f1b - f1a) / p;
  const double eem = (row.upper[2] * sb - row.lower[2] * sa) / p;
  return {.deviance = -2.0 * m,
          .eta = -2.0 * (em - e * m),
          .eta_eta = -2.0 * (eem - ee * m - 2.0 * e * em + 2.0 * e * e * m)};
}
ShapeSlopes Ocat::deviance_shape_slopes(double y, double eta, std::size_t c) const {
  return deviance_shape_slopes(row_state(y, eta), c);
}

double Ocat::deviance_shape_curvature(const OcatRow& row, std::size_t c, std::size_t e) const {
  const std::uint64_t k = row.category;
  const double sa_c = cut_slope(*this, k - 1, c), sb_c = cut_slope(*this, k, c);
  const double sa_e = cut_slope(*this, k - 1, e), sb_e = cut_slope(*this, k, e);
  const double p = row.probability;
  const double fa = row.lower[0], fb = row.upper[0];
  const double mc = (fb * sb_c - fa * sa_c) / p, me = (fb * sb_e - fa * sa_e) / p;
  double mce = row.upper[1] * sb_c * sb_e - row.lower[1] * sa_c * sa_e;
  if (c == e) mce += fb * sb_c - fa * sa_c;
  return -2.0 * (mce / p - mc * me);
}
double Ocat::deviance_shape_curvature(double y, double eta, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature(row_state(y, eta), c, e);
}

Vector Ocat::saturated_shape_gradient(VectorView /*y*/, VectorView /*w*/) const {
  return Vector(thresholds.size(), 0.0);
}

linalg::Matrix Ocat::saturated_shape_hessian(VectorView /*y*/, VectorView /*w*/) const {
  return linalg::Matrix(thresholds.size(), thresholds.size());
}

namespace {

// The derivatives of ln P in η (k times) and in at most two thresholds,
// for one row. With x ∈ {a, b} moving by −1 in η and by s_c in t_c (and
// ∂²x/∂t_c² = s_c), F(x) has ∂^k_η F = (−1)^k f^(k−1), ∂^k_η∂_c F =
// (−1)^k f^(k)·s_c and ∂^k_η∂_c∂_e F = (−1)^k (f^(k+1)·s_c·s_e + δ_ce
// f^(k)·s_c); r = (F(b) − F(a))_S / P, and ln P's derivatives are the
// cumulants of the r.
struct LogProbability {
  const OcatRow* row;
  double sa[2], sb[2];  // the cut slopes of the (up to) two thresholds
  bool same;            // the two thresholds are one

  // (F(b) − F(a)) differentiated k times in η and in the first `t` of the
  // thresholds, divided by P.
  double r(int k, int t) const {
    const double sign = (k % 2 == 0) ? 1.0 : -1.0;
    auto at = [&](const double* f, const double* sl) {
      if (t == 0) return k == 0 ? 0.0 : f[k - 1];
      if (t == 1) return f[k] * sl[0];
      double v = f[k + 1] * sl[0] * sl[1];
      if (same) v += f[k] * sl[0];
      return v;
    };
    return sign * (at(row->upper, sb) - at(row->lower, sa)) / row->probability;
  }
};

LogProbability log_probability(const Ocat& f, const OcatRow& row, std::size_t c, std::size_t e) {
  const std::uint64_t k = row.category;
  return {&row, {cut_slope(f, k - 1, c), cut_slope(f, k - 1, e)}, {cut_slope(f, k, c), cut_slope(f, k, e)}, c == e};
}

// ∂⁴ln P/∂η⁴ from r_k = P^(k)/P: κ4 = r4 − 4r3r1 − 3r2² + 12r2r1² − 6r1⁴.
double fourth_in_eta(const LogProbability& l) {
  const double r1 = l.r(1, 0), r2 = l.r(2, 0), r3 = l.r(3, 0), r4 = l.r(4, 0);
  return r4 - 4.0 * r3 * r1 - 3.0 * r2 * r2 + 12.0 * r2 * r1 * r1 - 6.0 * r1 * r1 * r1 * r1;
}

}  // namespace

double Ocat::working_weight_curvature(double prior_weight, const OcatRow& row) const {
  return -prior_weight * fourth_in_eta(log_probability(*this, row, 0, 0));
}
double Ocat::working_weight_curvature(double prior_weight, double y, double eta) const {
  return working_weight_curvature(prior_weight, row_state(y, eta));
}

double Ocat::deviance_shape_eta3_slope(const OcatRow& row, std::size_t c) const {
  const LogProbability l = log_probability(*this, row, c, c);
  // ∂⁴ln P/∂η³∂t from the r of η³t, η²t, ηt, t and η, η², η³.
  const double e1 = l.r(1, 0), e2 = l.r(2, 0), e3 = l.r(3, 0);
  const double t = l.r(0, 1), e1t = l.r(1, 1), e2t = l.r(2, 1), e3t = l.r(3, 1);
  const double k = e3t - e3 * t - 3.0 * e2t * e1 - 3.0 * e2 * e1t + 6.0 * e2 * e1 * t + 6.0 * e1t * e1 * e1 -
                   6.0 * e1 * e1 * e1 * t;
  return -2.0 * k;
}
double Ocat::deviance_shape_eta3_slope(double y, double eta, std::size_t c) const {
  return deviance_shape_eta3_slope(row_state(y, eta), c);
}

ShapeCurvature Ocat::deviance_shape_curvature_slopes(const OcatRow& row, std::size_t c, std::size_t e) const {
  const LogProbability l = log_probability(*this, row, c, e);
  // The r of the thresholds one at a time: swap the slopes into slot 0.
  LogProbability le = l;
  le.sa[0] = l.sa[1];
  le.sb[0] = l.sb[1];
  const double x = l.r(1, 0), xx = l.r(2, 0);
  const double c1 = l.r(0, 1), e1 = le.r(0, 1), ce = l.r(0, 2);
  const double xc = l.r(1, 1), xe = le.r(1, 1), xce = l.r(1, 2);
  const double xxc = l.r(2, 1), xxe = le.r(2, 1), xxce = l.r(2, 2);
  // Third cumulant κ(x, c, e) and fourth κ(x, x, c, e).
  const double k3 = xce - xc * e1 - xe * c1 - ce * x + 2.0 * x * c1 * e1;
  const double k4 = xxce - 2.0 * xce * x - xxc * e1 - xxe * c1 - xx * ce - 2.0 * xc * xe + 2.0 * xx * c1 * e1 +
                    4.0 * xc * x * e1 + 4.0 * xe * x * c1 + 2.0 * ce * x * x - 6.0 * x * x * c1 * e1;
  return {.deviance = deviance_shape_curvature(row, c, e), .eta = -2.0 * k3, .eta_eta = -2.0 * k4};
}
ShapeCurvature Ocat::deviance_shape_curvature_slopes(double y, double eta, std::size_t c, std::size_t e) const {
  return deviance_shape_curvature_slopes(row_state(y, eta), c, e);
}

}  // namespace kavri::family
