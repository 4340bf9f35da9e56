// The Tweedie log-density at μ = y and its shape derivatives, as the family
// sums them (window terms chained from their neighbours where that is exact
// to rounding), against the series summed term by term with each term's own
// exp and log-gamma: the formulas the family used before, kept here as the
// reference over the whole (y, φ, p) range the family accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numeric.h"
#include "family/tweedie.h"
#include "linalg/ln_gamma.h"

namespace kavri::family {
namespace {

// ln f(y; μ = y, p, φ) of one row and its derivatives in u = ln φ and p.
struct RowDensity {
  double value;
  double u, p;        // first
  double uu, up, pp;  // second
};

// The magnitudes of the parts each quantity is summed from.
using RowScales = RowDensity;

// The reference window drops terms below 2^-104 of its start term: 104·ln 2.
constexpr double kReferenceDrop = 72.0873067782343;

// The series W(y) = Σ_j exp(ℓ_j), ℓ_j = c0·j − lnΓ(j + 1) − lnΓ(−jα) −
// j·α·ln y, summed over the window around its start term with every term
// exp(ℓ_j − ℓ_j0) formed on its own, or the expansion beyond
// `kTweedieAsymptoticStart`; the derivatives from the window's moments of
// j, ℓ_p and ℓ_pp (see the family's source for the formulas). `scales`
// receives the magnitudes of each quantity's parts.

RowDensity reference_row(double p, double dispersion, double y, RowScales* scales) {
  const double phi = std::max(dispersion, kTweediePhiFloor);
  const double alpha = (2.0 - p) / (1.0 - p);
  const double c0 = std::log(phi) / (1.0 - p) + alpha * std::log(p - 1.0) - std::log(2.0 - p);
  const double q = 1.0 / (1.0 - p), r = 1.0 / (2.0 - p);
  const double q2 = q * q, q3 = q2 * q;
  const double c1 = 1.0 / (2.0 - p) + (std::log(p - 1.0) + std::log(phi)) * q2 - alpha * q;
  const double c2 = r * r + 2.0 * q3 * (std::log(p - 1.0) + std::log(phi)) - 2.0 * q3 - alpha * q2;
  auto base = [&](std::int64_t j) {
    const double x = static_cast<double>(j);
    return c0 * x - linalg::ln_gamma(x + 1.0) - linalg::ln_gamma(-x * alpha);
  };
  const double ly = std::log(y);
  const double y2p = std::pow(y, 2.0 - p);
  const std::int64_t j0 =
      std::max<std::int64_t>(1, common::saturating_to_i64(std::floor(y2p / ((2.0 - p) * phi))));
  if (j0 >= kTweedieAsymptoticStart) {
    const double h = phi * std::pow(y, p - 2.0) / 24.0;
    const double a = p * (p - 3.0), b = 2.0 * p - 3.0;
    const RowDensity out{
        -0.5 * (std::log(kTwoPi * phi) + p * ly) + p * (p - 3.0) * phi * std::pow(y, p - 2.0) / 24.0,
        -0.5 + a * h,
        -0.5 * ly + (b + a * ly) * h,
        a * h,
        b * h + a * h * ly,
        2.0 * h + 2.0 * b * h * ly + a * h * ly * ly};
    const double g = (p - 1.0) * (2.0 - p);
    *scales = {std::fabs(out.value), std::fabs(out.u), g * std::fabs(out.p), std::fabs(out.uu),
               g * std::fabs(out.up), g * g * std::fabs(out.pp) + std::fabs(g * (3.0 - 2.0 * p) * out.p)};
    return out;
  }
  // The value's and the derivatives' log-terms, as the family forms each.
  auto value_term = [&](std::int64_t j) { return base(j) - static_cast<double>(j) * alpha * ly; };
  const double a_ly = alpha * ly;
  auto slope_term = [&](std::int64_t j) { return base(j) - static_cast<double>(j) * a_ly; };
  const double spread = std::ceil(kTweedieUpwardSpread * std::sqrt(static_cast<double>(j0)));
  const std::int64_t extra = std::max<std::int64_t>(kTweedieMinUpwardTerms, static_cast<std::int64_t>(spread));
  const std::int64_t cap = j0 + extra;
  auto walk = [&](auto&& term) {
    for (std::int64_t j = j0;; ++j)
      if (term(j) < 0.0 || j >= cap) break;
    for (std::int64_t j = j0 - 1; j >= 1; --j)
      if (term(j) < 0.0) break;
  };
  // Each visit returns its ℓ_j minus the stopping threshold.
  const double e = value_term(j0);
  double sum = 0.0;
  walk([&](std::int64_t j) {
    const double l = value_term(j);
    sum += std::exp(l - e);
    return l - (e - kReferenceDrop);
  });
  RowDensity out{};
  const double t = y2p / ((1.0 - p) * (2.0 - p) * phi);
  out.value = (t - ly) + (e + std::log(sum));
  const double e2 = slope_term(j0);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, sjj = 0.0, sjd = 0.0, sdd = 0.0, spp = 0.0;
  double a2 = 0.0, ajd = 0.0, app = 0.0;  // the same of the parts' magnitudes
  walk([&](std::int64_t j) {
    const double l = slope_term(j);
    const double omega = std::exp(l - e2);
    const double x = static_cast<double>(j);
    const linalg::LnGammaSlopes g = linalg::ln_gamma_slopes(-x * alpha);
    const double d = (x * c1 + x * g.first * q2) - x * (ly * q2);
    const double dd = x * c2 + 2.0 * x * q3 * (g.first - ly) - x * x * (q2 * q2) * g.second;
    s0 += omega;
    s1 += omega * x;
    s2 += omega * d;
    sjj += omega * x * x;
    sjd += omega * x * d;
    sdd += omega * d * d;
    spp += omega * dd;
    const double ad = std::fabs(x * c1) + std::fabs(x * g.first * q2) + std::fabs(x * (ly * q2));
    a2 += omega * ad;
    ajd += omega * x * ad;
    app += omega * (std::fabs(x * c2) + std::fabs(2.0 * x * q3 * g.first) + std::fabs(2.0 * x * q3 * ly) +
                    std::fabs(x * x * (q2 * q2) * g.second) + 2.0 * ad * ad);
    return l - (e2 - kReferenceDrop);
  });
  const double hq = q - r, h1 = q2 - r * r, h2 = 2.0 * (q3 - r * r * r);
  const double yt = y2p / phi;
  const double mj = s1 / s0, md = s2 / s0;
  out.u = (s1 * q) / s0 - y2p * q * r / phi;
  out.p = yt * (q2 - r * r - ly * (q - r)) + md;
  out.uu = yt * hq + q2 * (sjj / s0 - mj * mj);
  out.up = -yt * (h1 - hq * ly) + q2 * mj + q * (sjd / s0 - mj * md);
  out.pp = yt * (h2 - 2.0 * h1 * ly + hq * ly * ly) + spp / s0 + (sdd / s0 - md * md);
  // The parts' magnitudes: t's slopes, the window means of |ℓ_p|'s and
  // |ℓ_pp|'s parts, and the moments the variances are differences of.
  const double g = (p - 1.0) * (2.0 - p);
  const double sp = yt * (q2 + r * r + std::fabs(ly * (q - r))) + a2 / s0;
  const double spp_parts =
      yt * (std::fabs(h2) + 2.0 * std::fabs(h1 * ly) + std::fabs(hq) * ly * ly) + app / s0 + (a2 / s0) * (a2 / s0);
  *scales = {std::fabs(t) + std::fabs(ly) + std::fabs(e) + std::fabs(std::log(sum)),
             std::fabs((s1 * q) / s0) + std::fabs(y2p * q * r / phi),
             g * sp,
             std::fabs(yt * hq) + q2 * (sjj / s0 + mj * mj),
             g * (yt * (std::fabs(h1) + std::fabs(hq * ly)) + q2 * mj + std::fabs(q) * (ajd / s0 + mj * (a2 / s0))),
             g * g * spp_parts + std::fabs(g * (3.0 - 2.0 * p)) * sp};
  return out;
}

// The family's per-row values through its vector calls on one row.
RowDensity family_row(double p, double phi, double y) {
  const Tweedie f = tweedie_log(p, phi);
  const Vector ys{y}, ones{1.0};
  const Vector g = f.saturated_shape_gradient(ys, ones);
  const linalg::Matrix h = f.saturated_shape_hessian(ys, ones);
  return {f.saturated_loglik(ys, phi), g[0], g[1], h(0, 0), h(0, 1), h(1, 1)};
}

// The reference in the family's coordinates (t1 = ln φ, t2 with dp/dt2 = g).
RowDensity in_coordinates(const RowDensity& r, double p) {
  const double g = (p - 1.0) * (2.0 - p);
  return {r.value, r.u, g * r.p, r.uu, g * r.up, g * g * r.pp + g * (3.0 - 2.0 * p) * r.p};
}

// Over p in (1, 2), φ from the floor 1e-12 to 1e10 and y from 1e-300 to
// 1e300: rows with one term, rows chained and not, windows up to the switch
// at 10^5 terms and rows on the expansion. Each quantity is a sum of parts
// that cancel, the derivatives by up to 10^8 near p = 2, so agreement is
// measured against the magnitudes of its parts: the reference itself moves
// by up to 1e-14 of those when only the order of its terms is changed; the
// family agrees within 1e-15 of them (measured), and 1e-13 is the bar.
TEST(TweedieSeries, AgreesWithTheTermByTermSeriesOverTheRange) {
  const double powers[] = {1.001, 1.01, 1.05, 1.2, 1.5, 1.7, 1.9, 1.95, 1.99, 1.999};
  const double phis[] = {1e-12, 1e-8, 1e-5, 1e-3, 0.05, 0.3, 1.0, 3.0, 30.0, 1e3, 1e6, 1e10};
  const Vector ys{1e-300, 1e-100, 1e-20, 1e-8, 1e-4, 1e-2, 0.05, 0.2, 0.5, 0.9, 1.0, 1.3, 2.5, 4.0,
                  7.0,    15.0,   30.0,  80.0, 200.0, 1e3, 5e3, 2e4, 1e6, 1e9, 1e15, 1e40, 1e300};
  const char* names[] = {"value", "d/dt1", "d/dt2", "d2/dt1dt1", "d2/dt1dt2", "d2/dt2dt2"};
  for (double p : powers)
    for (double phi : phis) {
      double rows = -0.0;
      for (double y : ys) {
        SCOPED_TRACE(::testing::Message() << "p=" << p << " phi=" << phi << " y=" << y);
        RowScales scale{};
        const RowDensity a = family_row(p, phi, y), b = in_coordinates(reference_row(p, phi, y, &scale), p);
        const double got[] = {a.value, a.u, a.p, a.uu, a.up, a.pp}, want[] = {b.value, b.u, b.p, b.uu, b.up, b.pp};
        const double parts[] = {scale.value, scale.u, scale.p, scale.uu, scale.up, scale.pp};
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-13 * parts[k]) << names[k];
        rows = tweedie_saturated_loglik(p, phi, rows, y);
      }
      // A row's value is its own, whatever other rows share the call (and
      // the call's tables): the whole column sums to the rows' running sum.
      EXPECT_EQ(tweedie_log(p, phi).saturated_loglik(ys, phi), rows) << "p=" << p << " phi=" << phi;
    }
  // A zero response adds nothing.
  const RowDensity zero = family_row(1.5, 1.0, 0.0);
  for (double v : {zero.value, zero.u, zero.p, zero.uu, zero.up, zero.pp}) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace kavri::family
