#include "family/tweedie.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/format.h"
#include "common/numeric.h"
#include "linalg/ln_gamma.h"

namespace kavri::family {
namespace {

// The parts of the log-terms ℓ_j = c0·j − lnΓ(j + 1) − lnΓ(−j·α) − j·α·ln y
// that depend on p and φ only.
struct Series {
  double p;
  double phi;    // floored
  double alpha;  // (2 − p)/(1 − p), negative
  double c0;     // ln φ/(1 − p) + α·ln(p − 1) − ln(2 − p)

  Series(double power, double dispersion)
      : p(power),
        phi(common::floor_at(dispersion, kTweediePhiFloor)),
        alpha((2.0 - power) / (1.0 - power)),
        c0(std::log(phi) / (1.0 - power) + alpha * std::log(power - 1.0) - std::log(2.0 - power)) {}

  double base(std::int64_t j) const {
    const double x = static_cast<double>(j);
    return c0 * x - linalg::ln_gamma(x + 1.0) - linalg::ln_gamma(-x * alpha);
  }
  // The index of the largest term, at least 1, from y2p = y^(2−p);
  // saturating, so a response far beyond the series range cannot wrap the
  // index.
  std::int64_t start_from(double y2p) const {
    const double v = std::floor(y2p / ((2.0 - p) * phi));
    return std::max<std::int64_t>(1, common::saturating_to_i64(v));
  }
  std::int64_t start(double y) const { return start_from(std::pow(y, 2.0 - p)); }
};

// The last index the upward walk may add.
std::int64_t upward_cap(std::int64_t j0) {
  const double spread = std::ceil(kTweedieUpwardSpread * std::sqrt(static_cast<double>(j0)));
  const std::int64_t extra = std::max(kTweedieMinUpwardTerms, common::saturating_to_i64(spread));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return j0 > kMax - extra ? kMax : j0 + extra;
}

// Visits j0, j0 + 1, … and then j0 − 1, … 1; `term(j)` adds term j and
// returns ℓ_j. Each direction stops after the first term below the
// threshold (which is still added); a NaN term never stops the walk.
template <class Term>
void walk_window(std::int64_t j0, double threshold, Term&& term) {
  const std::int64_t cap = upward_cap(j0);
  for (std::int64_t j = j0;; ++j) {
    const double l = term(j);
    if (j >= cap || l < threshold) break;
  }
  for (std::int64_t j = j0 - 1; j >= 1; --j)
    if (term(j) < threshold) break;
}

// The powers and logarithms of one row that the deviance's p-derivatives
// are formed from: m = max(μ, 1e-300), L = ln m, m^(2−p), m^(1−p) =
// m^(2−p)/m (as in `unit_deviance`), and for y > 0 ln y and y^(2−p).
struct RowPowers {
  double m, lm, m2p, m1p;
  bool positive;
  double ly, y2p;  // 0 unless positive
};

// Without `with_y` ln y and y^(2−p) are left 0.
RowPowers row_powers(double p, double y, double mu, bool with_y = true) {
  const double m = log_floor(mu);
  const double m2p = std::pow(m, 2.0 - p);
  const bool positive = y > 0.0;
  const bool formed = positive && with_y;
  return {m, std::log(m), m2p, m2p / m, positive, formed ? std::log(y) : 0.0, formed ? std::pow(y, 2.0 - p) : 0.0};
}

// The expansion that replaces the series from `kTweedieAsymptoticStart` on.
double asymptotic_log_density(double y, double p, double phi) {
  return -0.5 * (std::log(kTwoPi * phi) + p * std::log(y)) + p * (p - 3.0) * phi * std::pow(y, p - 2.0) / 24.0;
}

}  // namespace

// m^(1−p) as m^(2−p)/m: one power per mean instead of two, within an
// ulp of its own pow (m^(2−p) stays at or above 1e-300, clear of
// subnormals).
double Tweedie::unit_deviance(double y, double mu) const {
  const double m = log_floor(mu);
  const double m2p = std::pow(m, 2.0 - p);
  if (!(y > 0.0)) return 2.0 * m2p / (2.0 - p);
  return 2.0 * (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * (m2p / m) / (1.0 - p) + m2p / (2.0 - p));
}

namespace {

// The largest start index below the expansion's over the rows: that of
// the largest response where it is below, the start growing with y; else
// found row by row.
std::int64_t largest_series_start(const Series& series, VectorView y) {
  double top = 0.0;
  for (std::size_t i = 0; i < y.size; ++i)
    if (y[i] > top) top = y[i];
  if (!(top > 0.0)) return 1;
  const std::int64_t j_top = series.start(top);
  if (j_top < kTweedieAsymptoticStart) return j_top;
  std::int64_t j_max = 1;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!(y[i] > 0.0)) continue;
    const std::int64_t j0 = series.start(y[i]);
    if (j0 < kTweedieAsymptoticStart) j_max = std::max(j_max, j0);
  }
  return j_max;
}

// The y-free parts of ℓ_j (and with `order` ≥ 1 of ℓ_j,p, with 2 the
// digamma and trigamma of −jα) and the ratios of neighbouring terms'
// y-free factors, once per call, up to the largest start index of a series
// row plus a margin; indices the walks reach beyond it are computed
// directly, by the same functions, so that a row's numbers are the same
// whatever the table's size. Without rows nothing is tabled. The products
// of j with the call's constants that a term reads are tabled too, each
// the product the term would form, so that a row's walk forms only what
// reads ln y.
struct SeriesTable {
  const Series& series;
  double q2;
  double c1;  // dc0/dp
  std::size_t size = 0;
  Vector base, dbase, psi, trigamma;
  Vector rise, fall;  // e^(b_(j+1) − b_j) and e^(b_j − b_(j+1)), j < size
  Vector j_alpha;     // j·α
  // With order 2, the parts of ℓ_j,pp (`window_sums`): j·c2, 2j·q³ and
  // j²·q⁴·ψ₁(−jα).
  double c2 = 0.0, q3 = 0.0;
  Vector pp_linear, pp_digamma, pp_trigamma;

  explicit SeriesTable(const Series& s)
      : series(s),
        q2((1.0 / (1.0 - s.p)) * (1.0 / (1.0 - s.p))),
        c1(1.0 / (2.0 - s.p) + (std::log(s.p - 1.0) + std::log(s.phi)) * q2 - s.alpha * (1.0 / (1.0 - s.p))) {}
  // `c2` and `q3` are read with order 2 only.
  SeriesTable(const Series& s, VectorView y, int order, double c2_ = 0.0, double q3_ = 0.0) : SeriesTable(s) {
    c2 = c2_;
    q3 = q3_;
    size = static_cast<std::size_t>(largest_series_start(s, y)) + 64;
    base.resize(size + 1);
    j_alpha.resize(size + 1);
    rise.resize(size);
    fall.resize(size);
    if (order >= 1) dbase.resize(size + 1);
    if (order >= 2) {
      psi.resize(size + 1);
      trigamma.resize(size + 1);
      pp_linear.resize(size + 1);
      pp_digamma.resize(size + 1);
      pp_trigamma.resize(size + 1);
    }
    for (std::size_t j = 1; j <= size; ++j) {
      const std::int64_t jj = static_cast<std::int64_t>(j);
      const double x = static_cast<double>(j);
      base[j] = series.base(jj);
      j_alpha[j] = x * series.alpha;
      if (order < 1) continue;
      const linalg::LnGammaSlopes g = slopes(jj);
      dbase[j] = derivative(jj, g.first);
      if (order < 2) continue;
      psi[j] = g.first;
      trigamma[j] = g.second;
      pp_linear[j] = x * c2;
      pp_digamma[j] = 2.0 * x * q3;
      pp_trigamma[j] = x * x * (q2 * q2) * g.second;
    }
    for (std::size_t j = 1; j < size; ++j) {
      rise[j] = std::exp(base[j + 1] - base[j]);
      fall[j] = std::exp(base[j] - base[j + 1]);
    }
  }
  bool in(std::int64_t j) const { return j <= static_cast<std::int64_t>(size); }
  double base_at(std::int64_t j) const { return in(j) ? base[static_cast<std::size_t>(j)] : series.base(j); }
  double j_alpha_at(std::int64_t j) const {
    return in(j) ? j_alpha[static_cast<std::size_t>(j)] : static_cast<double>(j) * series.alpha;
  }
  // ℓ_j,pp of a row with ln y = ly (`window_sums`).
  double curvature_at(std::int64_t j, double ly) const {
    if (in(j)) {
      const std::size_t at = static_cast<std::size_t>(j);
      return pp_linear[at] + pp_digamma[at] * (psi[at] - ly) - pp_trigamma[at];
    }
    const double x = static_cast<double>(j);
    const linalg::LnGammaSlopes g = slopes(j);
    return x * c2 + 2.0 * x * q3 * (g.first - ly) - x * x * (q2 * q2) * g.second;
  }
  linalg::LnGammaSlopes slopes(std::int64_t j) const {
    return linalg::ln_gamma_slopes(-static_cast<double>(j) * series.alpha);
  }
  double derivative(std::int64_t j, double digamma) const {
    const double x = static_cast<double>(j);
    return x * c1 + x * digamma * q2;
  }
  // Whether the window starting at j0 is chained (`kTweedieChainBound`);
  // NaN and infinite parts are not.
  double rise_at(std::int64_t j) const {
    return j < static_cast<std::int64_t>(size) ? rise[static_cast<std::size_t>(j)]
                                                : std::exp(base_at(j + 1) - base_at(j));
  }
  double fall_at(std::int64_t j) const {
    return j < static_cast<std::int64_t>(size) ? fall[static_cast<std::size_t>(j)]
                                                : std::exp(base_at(j) - base_at(j + 1));
  }
  bool chains(std::int64_t j0, double a_ly) const {
    return std::fabs(base_at(j0)) <= kTweedieChainBound &&
           std::fabs(static_cast<double>(j0) * a_ly) <= kTweedieChainBound;
  }
};

// Walks a row's window (`walk_window`) with log-terms `log_term(j)` and
// start j0, calling `add(j, ω_j)` with ω_j = exp(ℓ_j − ℓ_j0), chained
// where `SeriesTable::chains`; a_ly = α·ln y. Returns ℓ_j0.
template <class LogTerm, class Add>
double visit_window(const SeriesTable& table, std::int64_t j0, double a_ly, LogTerm&& log_term, Add&& add) {
  const double e = log_term(j0);
  const double threshold = e - kTweedieWindowDrop;
  if (!table.chains(j0, a_ly)) {
    walk_window(j0, threshold, [&](std::int64_t j) {
      const double l = log_term(j);
      // exp(0) is 1 at the start; a NaN or infinite ℓ_j0 still gives NaN.
      const double z = l - e;
      add(j, j == j0 && z == 0.0 ? 1.0 : std::exp(z));
      return l;
    });
    return e;
  }
  // The walk of `walk_window` in two plain loops (ℓ_j0 is finite here, so
  // ω_j0 = 1 and the upward walk goes on past it unless capped there).
  // y^(−α), the y-part of ω_(j+1)/ω_j, and its inverse.
  const double up = std::exp(-a_ly), down = 1.0 / up;
  const std::int64_t cap = upward_cap(j0);
  // A term of kTweedieSureTerm or more forms no ℓ_j.
  add(j0, 1.0);
  double omega = 1.0;
  for (std::int64_t j = j0 + 1; j0 < cap; ++j) {
    omega = omega * (table.rise_at(j - 1) * up);
    add(j, omega);
    if (j >= cap || (!(omega >= kTweedieSureTerm) && log_term(j) < threshold)) break;
  }
  omega = 1.0;
  for (std::int64_t j = j0 - 1; j >= 1; --j) {
    omega = omega * (table.fall_at(j) * down);
    add(j, omega);
    if (!(omega >= kTweedieSureTerm) && log_term(j) < threshold) break;
  }
  return e;
}

// acc + ln f(y; μ = y, p, φ) of one row.
double saturated_row(const SeriesTable& table, double acc, double y) {
  if (y <= 0.0) return acc + 0.0;
  const Series& series = table.series;
  const double p = series.p;
  const double y2p = std::pow(y, 2.0 - p);
  const std::int64_t j0 = series.start_from(y2p);
  if (j0 >= kTweedieAsymptoticStart) return acc + asymptotic_log_density(y, p, series.phi);
  const double log_y = std::log(y);
  const double t = y2p / ((1.0 - p) * (2.0 - p) * series.phi);
  auto log_term = [&](std::int64_t j) { return table.base_at(j) - table.j_alpha_at(j) * log_y; };
  double sum = 0.0;
  const double e =
      visit_window(table, j0, series.alpha * log_y, log_term, [&](std::int64_t, double omega) { sum += omega; });
  return acc + ((t - log_y) + (e + std::log(sum)));
}

}  // namespace

double tweedie_saturated_loglik(double p, double phi, double acc, double y) {
  const Series series(p, phi);
  return saturated_row(SeriesTable(series), acc, y);
}

double Tweedie::saturated_loglik(VectorView y, double dispersion) const {
  const Series series(p, dispersion);
  const SeriesTable table(series, y, 0);
  double c = -0.0;
  for (std::size_t i = 0; i < y.size; ++i) c = saturated_row(table, c, y[i]);
  return c;
}

double Tweedie::saturated_loglik(VectorView y, VectorView w, double dispersion) const {
  const Series series(p, dispersion);
  const SeriesTable table(series, y, 0);
  double c = -0.0;
  for (std::size_t i = 0; i < y.size; ++i)
    if (w[i] != 0.0) c += w[i] * saturated_row(table, 0.0, y[i]);
  return c;
}

Tweedie Tweedie::family_from_theta(std::span<const double> shape) const {
  const double power = common::ceil_at(common::floor_at(1.0 + 1.0 / (1.0 + std::exp(-shape[1])), kTweedieMinPower),
                                       kTweedieMaxPower);
  return Tweedie{{}, power, common::floor_at(std::exp(shape[0]), kTweedieMinPhi)};
}

namespace {

// The derivatives of Σ_i w_i·s_i, s_i the per-row log-densities of
// `saturated_loglik`, in u = ln φ and p, from the series window (or its
// expansion): the first, and with `second` the second. On the window, with
// ω_j the terms' weights, ∂ln W/∂x = E[ℓ_x] and ∂²ln W/∂x∂z = E[ℓ_xz] +
// Cov(ℓ_x, ℓ_z), where ∂ℓ_j/∂u = j·q, ∂²ℓ_j/∂u∂p = j·q², ℓ_j,p = j·c0' +
// j·q²·(ψ(−jα) − ln y) and ℓ_j,pp = j·c0'' + 2j·q³·(ψ(−jα) − ln y) −
// j²·q⁴·ψ₁(−jα), since dα/dp = q². The digamma and trigamma are those of
// the Lanczos log-gamma the terms are formed with: smooth in p, where the
// shifted asymptotic series jumps by its error each time an argument
// crosses its shift point. One walk serves both orders.
struct SaturatedDerivatives {
  double log_phi;  // first
  double power;
  double uu;  // second, with `second`
  double up;
  double pp;
  double deviance_power;  // Σ w·∂d/∂p, with means
};

// The window's weighted sums over its terms (relative to the start term).
struct WindowSums {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;  // ω, ω·j, ω·ℓ_p
  double sjj = 0.0, sjd = 0.0, sdd = 0.0, spp = 0.0;  // ω·j², ω·j·ℓ_p, ω·ℓ_p², ω·ℓ_pp
  double v0 = 0.0, ev = 0.0;  // with the value: its own Σω and start term (`saturated_row`)
};

// `visit_window` of two log-terms of one row that may differ in their last
// bits, `term_v` and `term_d`, in one pass: each walked as it would be alone
// (its own start term ℓ_j0, threshold and stopping terms), the pass going on
// while either does. `add(j, ω_v, ω_d, on_v, on_d)` gets both weights with
// whether each walk still adds term j. Returns both ℓ_j0.
template <class TermV, class TermD, class Add>
std::pair<double, double> visit_window_pair(const SeriesTable& table, std::int64_t j0, double a_ly, TermV&& term_v,
                                            TermD&& term_d, Add&& add) {
  const double ev = term_v(j0), ed = term_d(j0);
  const double tv = ev - kTweedieWindowDrop, td = ed - kTweedieWindowDrop;
  const std::int64_t cap = upward_cap(j0);
  bool on_v = true, on_d = true;
  if (!table.chains(j0, a_ly)) {
    auto visit = [&](std::int64_t j) {
      const double lv = term_v(j), ld = term_d(j);
      const double zv = lv - ev, zd = ld - ed;
      const double wv = j == j0 && zv == 0.0 ? 1.0 : std::exp(zv);
      const double wd = zd == zv ? wv : (j == j0 && zd == 0.0 ? 1.0 : std::exp(zd));
      add(j, wv, wd, on_v, on_d);
      on_v = on_v && !(lv < tv);
      on_d = on_d && !(ld < td);
    };
    for (std::int64_t j = j0;; ++j) {
      visit(j);
      if (j >= cap || !(on_v || on_d)) break;
    }
    on_v = on_d = true;
    for (std::int64_t j = j0 - 1; j >= 1; --j) {
      visit(j);
      if (!(on_v || on_d)) break;
    }
    return {ev, ed};
  }
  const double up = std::exp(-a_ly), down = 1.0 / up;
  add(j0, 1.0, 1.0, true, true);
  double omega = 1.0;
  for (std::int64_t j = j0 + 1; j0 < cap; ++j) {
    const double lv = term_v(j), ld = term_d(j);
    omega = omega * (table.rise_at(j - 1) * up);
    add(j, omega, omega, on_v, on_d);
    on_v = on_v && !(lv < tv);
    on_d = on_d && !(ld < td);
    if (j >= cap || !(on_v || on_d)) break;
  }
  omega = 1.0;
  on_v = on_d = true;
  for (std::int64_t j = j0 - 1; j >= 1; --j) {
    const double lv = term_v(j), ld = term_d(j);
    omega = omega * (table.fall_at(j) * down);
    add(j, omega, omega, on_v, on_d);
    on_v = on_v && !(lv < tv);
    on_d = on_d && !(ld < td);
    if (!(on_v || on_d)) break;
  }
  return {ev, ed};
}

// The sums of `window_sums` over a chained window, walked as
// `visit_window_pair` (with `Value`) or `visit_window` walk it, term for
// term and sum for sum in the same order, with the sums in locals: through
// the visitors they live in memory, each term a store and a load per sum.
// Kept out of line: inlined into the loop over the rows it shares the
// registers with that loop's values, and ω and the sums spill.
template <bool Second, bool Value>
[[gnu::noinline]] WindowSums chained_window_sums(const SeriesTable& table, double ly, std::int64_t j0) {
  const double a_ly = table.series.alpha * ly;
  const double ly_q2 = ly * table.q2;
  const double ed = table.base_at(j0) - static_cast<double>(j0) * a_ly;
  const double ev = table.base_at(j0) - table.j_alpha_at(j0) * ly;
  const double td = ed - kTweedieWindowDrop, tv = ev - kTweedieWindowDrop;
  const std::int64_t cap = upward_cap(j0);
  const double up = std::exp(-a_ly), down = 1.0 / up;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, sjj = 0.0, sjd = 0.0, sdd = 0.0, spp = 0.0, v0 = 0.0;
  // Term j with weight ω: into the value's sum while `on_v`, into the
  // others while `on_d`; then whether each walk goes on past it.
  bool on_v = Value, on_d = true;
  auto visit = [&](std::int64_t j, double omega) {
    if (Value && on_v) v0 += omega;
    if (on_d) {
      const double x = static_cast<double>(j);
      const std::size_t at = static_cast<std::size_t>(j);
      const double db = table.in(j) ? table.dbase[at] : table.derivative(j, table.slopes(j).first);
      const double d = db - x * ly_q2;
      s0 += omega;
      s1 += omega * x;
      s2 += omega * d;
      if constexpr (Second) {
        const double dd = table.curvature_at(j, ly);
        sjj += omega * x * x;
        sjd += omega * x * d;
        sdd += omega * d * d;
        spp += omega * dd;
      }
    }
    if (j == j0 || omega >= kTweedieSureTerm) return;
    if constexpr (Value) on_v = on_v && !(table.base_at(j) - table.j_alpha_at(j) * ly < tv);
    on_d = on_d && !(table.base_at(j) - static_cast<double>(j) * a_ly < td);
  };
  visit(j0, 1.0);
  double omega = 1.0;
  for (std::int64_t j = j0 + 1; j0 < cap; ++j) {
    omega = omega * (table.rise_at(j - 1) * up);
    visit(j, omega);
    if (j >= cap || !(on_v || on_d)) break;
  }
  omega = 1.0;
  on_v = Value;
  on_d = true;
  for (std::int64_t j = j0 - 1; j >= 1; --j) {
    omega = omega * (table.fall_at(j) * down);
    visit(j, omega);
    if (!(on_v || on_d)) break;
  }
  WindowSums out{s0, s1, s2, sjj, sjd, sdd, spp, v0, 0.0};
  if constexpr (Value) out.ev = ev;
  return out;
}

// `Second` a template argument: the walk's body carries no test per term.
// With `Value` also the value's sum over its own walk (`saturated_row`).
template <bool Second, bool Value = false>
WindowSums window_sums(const SeriesTable& table, double ly, std::int64_t j0) {
  if (table.chains(j0, table.series.alpha * ly)) return chained_window_sums<Second, Value>(table, ly, j0);
  const Series& series = table.series;
  const double a_ly = series.alpha * ly;
  const double ly_q2 = ly * table.q2;
  auto log_term = [&](std::int64_t j) {
    return table.base_at(j) - static_cast<double>(j) * a_ly;
  };
  WindowSums s;
  auto add = [&](std::int64_t j, double omega) {
    const double x = static_cast<double>(j);
    const std::size_t at = static_cast<std::size_t>(j);
    const double db = table.in(j) ? table.dbase[at] : table.derivative(j, table.slopes(j).first);
    const double d = db - x * ly_q2;
    s.s0 += omega;
    s.s1 += omega * x;
    s.s2 += omega * d;
    if constexpr (Second) {
      const double dd = table.curvature_at(j, ly);
      s.sjj += omega * x * x;
      s.sjd += omega * x * d;
      s.sdd += omega * d * d;
      s.spp += omega * dd;
    }
  };
  if constexpr (Value) {
    auto value_term = [&](std::int64_t j) { return table.base_at(j) - table.j_alpha_at(j) * ly; };
    s.ev = visit_window_pair(table, j0, a_ly, value_term, log_term,
                             [&](std::int64_t j, double wv, double wd, bool on_v, bool on_d) {
                               if (on_v) s.v0 += wv;
                               if (on_d) add(j, wd);
                             }).first;
  } else {
    visit_window(table, j0, a_ly, log_term, add);
  }
  return s;
}

// ∂d/∂p of one row, from its powers.
double deviance_power_slope(double p, double y, const RowPowers& r) {
  const double q = 1.0 / (1.0 - p);
  const double q2 = q * q;
  const double rr = 1.0 / (2.0 - p);
  const double y2pl = r.y2p * r.ly;
  return 2.0 * ((y * r.m1p * r.lm - y2pl) * q + (y2pl - r.m2p * r.lm) * rr + (r.y2p - y * r.m1p) * q2 -
                (r.y2p - r.m2p) * (rr * rr));
}

// With `mu` also Σ_i w_i·∂d_i/∂p over every row, in the same pass: each
// row's ln y and y^(2−p) serve both. With `loglik` (and `second`) also
// the weighted `saturated_loglik`, added there, from the same walks.
SaturatedDerivatives saturated_derivatives(double p, double dispersion, VectorView y, VectorView w, bool second,
                                           const VectorView* mu = nullptr, double* loglik = nullptr) {
  const Series series(p, dispersion);
  const double q = 1.0 / (1.0 - p), r = 1.0 / (2.0 - p);
  const double q2 = q * q, q3 = q2 * q;
  const double c2 = r * r + 2.0 * q3 * (std::log(p - 1.0) + std::log(series.phi)) - 2.0 * q3 - series.alpha * q2;
  const SeriesTable table(series, y, second ? 2 : 1, c2, q3);
  // t = y^(2−p)·qr/φ with qr = q − r, (qr)' = q² − r², (qr)'' = 2(q³ − r³).
  const double hq = q - r, h1 = q2 - r * r, h2 = 2.0 * (q3 - r * r * r);
  SaturatedDerivatives out{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < y.size; ++i) {
    const double yi = y[i];
    double ly = 0.0, y2p = 0.0;
    bool series_row = false;
    if (mu != nullptr) {
      const RowPowers r = row_powers(p, yi, (*mu)[i]);
      out.deviance_power += w[i] * deviance_power_slope(p, yi, r);
      series_row = r.positive && w[i] != 0.0;
      ly = r.ly;
      y2p = r.y2p;
    } else {
      series_row = yi > 0.0 && w[i] != 0.0;
      if (series_row) {
        ly = std::log(yi);
        y2p = std::pow(yi, 2.0 - p);
      }
    }
    if (!series_row) {
      if (loglik != nullptr && w[i] != 0.0) *loglik += w[i] * saturated_row(table, 0.0, yi);
      continue;
    }
    const std::int64_t j0 = series.start_from(y2p);
    if (j0 >= kTweedieAsymptoticStart) {
      if (loglik != nullptr) *loglik += w[i] * (0.0 + asymptotic_log_density(yi, p, series.phi));
      const double h = series.phi * std::pow(yi, p - 2.0) / 24.0;
      const double a = p * (p - 3.0), b = 2.0 * p - 3.0;
      out.log_phi += w[i] * (-0.5 + a * h);
      out.power += w[i] * (-0.5 * ly + (b + a * ly) * h);
      out.uu += w[i] * (a * h);
      out.up += w[i] * (b * h + a * h * ly);
      out.pp += w[i] * (2.0 * h + 2.0 * b * h * ly + a * h * ly * ly);
      continue;
    }
    const WindowSums s = loglik != nullptr ? window_sums<true, true>(table, ly, j0)
                         : second        ? window_sums<true>(table, ly, j0)
                                         : window_sums<false>(table, ly, j0);
    if (loglik != nullptr) {
      const double tv = y2p / ((1.0 - p) * (2.0 - p) * series.phi);
      *loglik += w[i] * (0.0 + ((tv - ly) + (s.ev + std::log(s.v0))));
    }
    // s = t − ln y + ln W: ∂s/∂u = −t + q·E[j], ∂s/∂p = t' + E[ℓ_p];
    // ∂²t/∂u² = t, ∂²t/∂u∂p = −t'.
    const double t = y2p * q * r / series.phi;
    const double t_slope = (y2p / series.phi) * (q2 - r * r - ly * (q - r));
    out.log_phi += w[i] * ((s.s1 * q) / s.s0 - t);
    out.power += w[i] * (t_slope + s.s2 / s.s0);
    if (!second) continue;
    const double yt = y2p / series.phi;
    const double t_p = yt * (h1 - hq * ly);
    const double t_pp = yt * (h2 - 2.0 * h1 * ly + hq * ly * ly);
    const double mj = s.s1 / s.s0, md = s.s2 / s.s0;
    out.uu += w[i] * (yt * hq + q2 * (s.sjj / s.s0 - mj * mj));
    out.up += w[i] * (-t_p + q2 * mj + q * (s.sjd / s.s0 - mj * md));
    out.pp += w[i] * (t_pp + s.spp / s.s0 + (s.sdd / s.s0 - md * md));
  }
  return out;
}

// ∂d/∂p, ∂²d/∂p², ∂²d/∂η∂p and ∂³d/∂η²∂p of one row. Each power term
// f = b^(k−p)·h(p) has f' = b^(k−p)·(h' − h·ln b) and f'' =
// b^(k−p)·(h'' − 2h'·ln b + h·ln²b); with q = 1/(1 − p), r = 1/(2 − p),
// q' = q², r' = r².
struct PowerSlopes {
  double d_p;
  double d_pp;
  double d_eta_p;
  double d_eta_eta_p;
};

PowerSlopes power_slopes(double p, double y, const RowPowers& w) {
  const double lm = w.lm;
  const double q = 1.0 / (1.0 - p), r = 1.0 / (2.0 - p);
  const double m1p = w.m1p, m2p = w.m2p;
  // m^(2−p)·r and m^(2−p) (the second of ∂d/∂η = 2·[m^(2−p) − y·m^(1−p)]).
  double d_p = m2p * (r * r - r * lm);
  double d_pp = m2p * (2.0 * r * r * r - 2.0 * r * r * lm + r * lm * lm);
  const double lead = m2p * lm;  // −∂m^(2−p)/∂p
  double d_eta_p = -lead;
  double d_eta_eta_p = -m2p - (2.0 - p) * lead;
  if (w.positive) {
    const double ly = w.ly;
    const double y2p = w.y2p;
    // y^(2−p)·qr with qr = q − r, (qr)' = q² − r², (qr)'' = 2(q³ − r³).
    const double h = q - r, h1 = q * q - r * r, h2 = 2.0 * (q * q * q - r * r * r);
    d_p += y2p * (h1 - h * ly);
    d_pp += y2p * (h2 - 2.0 * h1 * ly + h * ly * ly);
    // −y·m^(1−p)·q.
    const double ym = y * m1p;
    d_p -= ym * (q * q - q * lm);
    d_pp -= ym * (2.0 * q * q * q - 2.0 * q * q * lm + q * lm * lm);
    // ∂d/∂η's −y·m^(1−p) and ∂²d/∂η²'s (p − 1)·y·m^(1−p).
    d_eta_p += ym * lm;
    d_eta_eta_p += ym - (p - 1.0) * ym * lm;
  }
  return {2.0 * d_p, 2.0 * d_pp, 2.0 * d_eta_p, 2.0 * d_eta_eta_p};
}

// The η-derivatives of d are D_k = ∂^k d/∂η^k = 2·[(2 − p)^(k−1)·m^(2−p) −
// y·(1 − p)^(k−1)·m^(1−p)] for k ≥ 1. One term s^j·m^(c−p) (s = c − p)
// with its first two p-derivatives, L = ln m.
struct PowerTerm {
  double value;
  double p;
  double pp;
};
PowerTerm power_term(double s, int j, double m_cp, double lm) {
  double sj = 1.0, sj1 = 0.0, sj2 = 0.0;  // s^j, s^(j−1), s^(j−2), integer powers of a signed s
  for (int k = 0; k < j; ++k) {
    sj2 = sj1;
    sj1 = sj;
    sj *= s;
  }
  const double jd = static_cast<double>(j);
  return {sj * m_cp, m_cp * (-jd * sj1 - lm * sj),
          m_cp * (jd * (jd - 1.0) * sj2 + 2.0 * jd * lm * sj1 + lm * lm * sj)};
}
// D_k with its p-slopes.
PowerTerm eta_derivative(double p, double y, const RowPowers& w, int k) {
  const PowerTerm a = power_term(2.0 - p, k - 1, w.m2p, w.lm);
  if (!w.positive) return {2.0 * a.value, 2.0 * a.p, 2.0 * a.pp};
  const PowerTerm b = power_term(1.0 - p, k - 1, w.m1p, w.lm);
  return {2.0 * (a.value - y * b.value), 2.0 * (a.p - y * b.p), 2.0 * (a.pp - y * b.pp)};
}

// ∂²d/∂t2² from the p-slopes: d²p/dt2² = g·(3 − 2p), g = dp/dt2.
double power_curvature(double p, const PowerSlopes& s) {
  const double g = (p - 1.0) * (2.0 - p);
  return g * g * s.d_pp + g * (3.0 - 2.0 * p) * s.d_p;
}

}  // namespace

// Coordinate 0 (ln φ) moves no row quantity; coordinate 1 moves p by
// g = dp/dt2, whose own slope is g·(3 − 2p). ln y and y^(2−p) are formed
// only where the slopes or curvatures read them.
void Tweedie::shape_row(double w, double y, double mu, ShapeRowTerms& out) const {
  const bool with_y = !out.slopes.empty() || !out.curvature.empty();
  const bool any = with_y || !out.eta3.empty();
  const RowPowers r = any ? row_powers(p, y, mu, with_y) : RowPowers{};
  const double g = (p - 1.0) * (2.0 - p);
  if (with_y) {
    const PowerSlopes s = power_slopes(p, y, r);
    if (!out.slopes.empty()) {
      out.slopes[0] = {0.0, 0.0, 0.0};
      out.slopes[1] = {g * s.d_p, g * s.d_eta_p, g * s.d_eta_eta_p};
    }
    if (!out.curvature.empty()) {
      const double g1 = g * (3.0 - 2.0 * p);
      const PowerTerm d1 = eta_derivative(p, y, r, 1), d2 = eta_derivative(p, y, r, 2);
      out.curvature[shape_pair(0, 0, 2)] = {0.0, 0.0, 0.0};
      out.curvature[shape_pair(0, 1, 2)] = {0.0, 0.0, 0.0};
      out.curvature[shape_pair(1, 1, 2)] = {.deviance = power_curvature(p, s),
                                            .eta = g * g * d1.pp + g1 * d1.p,
                                            .eta_eta = g * g * d2.pp + g1 * d2.p};
    }
  }
  if (!out.eta3.empty()) {
    out.eta3[0] = 0.0;
    out.eta3[1] = g * eta_derivative(p, y, r, 3).p;
  }
  if (out.weight_slopes) {
    const double m = log_floor(mu);
    const double gl = link_derivative(mu);
    const double big_w = w / ((variance(mu) * gl) * gl);
    const double a = 2.0 - p, b = p - 1.0;
    out.weight_slope = big_w * ((2.0 - p) * (2.0 - p) - (p - 1.0) * (p - 1.0) * (y / m));
    out.weight_curvature = big_w * (a * a * a + b * b * b * (y / m));
  }
}

ShapeCurvature Tweedie::deviance_shape_curvature_slopes(double y, double mu, std::size_t c, std::size_t e) const {
  if (c == 0 || e == 0) return {0.0, 0.0, 0.0};
  ShapeCurvature pairs[3];
  ShapeRowTerms terms{.curvature = pairs};
  shape_row(1.0, y, mu, terms);
  return pairs[shape_pair(1, 1, 2)];
}

double Tweedie::deviance_shape_eta3_slope(double y, double mu, std::size_t c) const {
  if (c == 0) return 0.0;
  double eta3[2];
  ShapeRowTerms terms{.eta3 = eta3};
  shape_row(1.0, y, mu, terms);
  return eta3[1];
}

ShapeSlopes Tweedie::deviance_shape_slopes(double y, double mu, std::size_t c) const {
  if (c == 0) return {0.0, 0.0, 0.0};  // the deviance does not read φ
  ShapeSlopes slopes[2];
  ShapeRowTerms terms{.slopes = slopes};
  shape_row(1.0, y, mu, terms);
  return slopes[1];
}

double Tweedie::observed_weight_slope(double prior_weight, double y, double mu) const {
  ShapeRowTerms terms{.weight_slopes = true};
  shape_row(prior_weight, y, mu, terms);
  return terms.weight_slope;
}

double Tweedie::observed_weight_curvature(double prior_weight, double y, double mu) const {
  ShapeRowTerms terms{.weight_slopes = true};
  shape_row(prior_weight, y, mu, terms);
  return terms.weight_curvature;
}

double Tweedie::deviance_shape_curvature(double y, double mu, std::size_t c, std::size_t e) const {
  if (c == 0 || e == 0) return 0.0;
  return power_curvature(p, power_slopes(p, y, row_powers(p, y, mu)));
}

namespace {

linalg::Matrix shape_hessian_of(double p, const SaturatedDerivatives& s) {
  const double g = (p - 1.0) * (2.0 - p);  // dp/dt2, whose own slope is g·(3 − 2p)
  linalg::Matrix out(2, 2);
  out(0, 0) = s.uu;
  out(0, 1) = out(1, 0) = g * s.up;
  out(1, 1) = g * g * s.pp + g * (3.0 - 2.0 * p) * s.power;
  return out;
}

Vector score_gradient_of(double p, const SaturatedDerivatives& s, double n, double penalized_deviance, double count,
                         double dispersion) {
  const double phi_floored = common::floor_at(dispersion, kTweediePhiFloor);
  const double dev_slope = s.deviance_power;  // Σ w_i·δ_i
  const double g1 = -s.log_phi - (n - count) / 2.0 - penalized_deviance / (2.0 * phi_floored);
  const double g2 = (p - 1.0) * (2.0 - p) * (dev_slope / (2.0 * phi_floored) - s.power);
  return Vector{g1, g2};
}

SaturatedDerivatives derivatives_of(const TweedieSaturatedTerms& t) {
  return {t.log_phi, t.power, t.uu, t.up, t.pp, t.deviance_power};
}

}  // namespace

TweedieSaturatedTerms Tweedie::saturated_terms(VectorView y, VectorView mu, VectorView w, double dispersion) const {
  double loglik = -0.0;
  const SaturatedDerivatives s = saturated_derivatives(p, dispersion, y, w, /*second=*/true, &mu, &loglik);
  return {.loglik = loglik,
          .rows = static_cast<double>(y.size),
          .log_phi = s.log_phi,
          .power = s.power,
          .uu = s.uu,
          .up = s.up,
          .pp = s.pp,
          .deviance_power = s.deviance_power};
}

linalg::Matrix Tweedie::saturated_shape_hessian(const TweedieSaturatedTerms& terms) const {
  return shape_hessian_of(p, derivatives_of(terms));
}

std::optional<Vector> Tweedie::analytic_shape_score_gradient(const TweedieSaturatedTerms& terms,
                                                             double penalized_deviance, double count,
                                                             double dispersion) const {
  return score_gradient_of(p, derivatives_of(terms), terms.rows, penalized_deviance, count, dispersion);
}

Vector Tweedie::saturated_shape_gradient(VectorView y, VectorView w) const {
  const SaturatedDerivatives s = saturated_derivatives(p, phi, y, w, /*second=*/false);
  return {s.log_phi, (p - 1.0) * (2.0 - p) * s.power};
}

linalg::Matrix Tweedie::saturated_shape_hessian(VectorView y, VectorView w) const {
  return shape_hessian_of(p, saturated_derivatives(p, phi, y, w, /*second=*/true));
}

std::optional<Vector> Tweedie::analytic_shape_score_gradient(VectorView y, VectorView mu, VectorView w,
                                                             double penalized_deviance, double count,
                                                             double dispersion) const {
  const SaturatedDerivatives s = saturated_derivatives(p, dispersion, y, w, /*second=*/false, &mu);
  return score_gradient_of(p, s, static_cast<double>(y.size), penalized_deviance, count, dispersion);
}

Result<void> Tweedie::check_start() const {
  if (!(p > 1.0 && p < 2.0))
    return invalid_parameter("tweedie p must be in (1, 2); got tweedie_p=" + common::format_double(p));
  if (!(phi > 0.0 && std::isfinite(phi)))
    return invalid_parameter("Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=" +
                             common::format_double(phi));
  return {};
}

namespace {

double data_dispersion(double p, VectorView y, VectorView w) {
  const double mean = weighted_mean(y, w);
  // Relative to the mean, so that one huge response cannot overflow.
  double sw = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    const double r = y[i] / mean - 1.0;
    sw += w[i];
    ss += w[i] * r * r;
  }
  const double phi = std::pow(mean, 2.0 - p) * (ss / sw);
  return std::isfinite(phi) && phi > 0.0 ? phi : 1.0;
}

}  // namespace

double Tweedie::response_unit(VectorView y, VectorView w) {
  const double mean = weighted_mean(y, w);
  return std::isfinite(mean) && mean > 0.0 ? mean : 1.0;
}

double Tweedie::unit_log_jacobian(VectorView y, VectorView w, double s) {
  double positive = 0.0;
  for (std::size_t i = 0; i < y.size; ++i)
    if (y[i] > 0.0) positive += w[i];
  return std::log(s) * positive;
}

Vector Tweedie::search_vector_from_unit(double s, VectorView v) const {
  const double shape[] = {v[1], v[2]};
  const double power = family_from_theta(shape).p;
  const double shift = (2.0 - power) * std::log(s);
  return {v[0] + shift, v[1] + shift, v[2]};
}

Tweedie Tweedie::with_scale_from_data(VectorView y, VectorView w) const {
  return Tweedie{{}, p, data_dispersion(p, y, w)};
}

Tweedie Tweedie::with_scale_from_means(VectorView y, VectorView w, VectorView mu) const {
  double sw = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (w[i] == 0.0) continue;
    const double r = y[i] - mu[i];
    sw += w[i];
    ss += w[i] * (r * r / std::pow(mu[i], p));
  }
  const double phi_m = ss / sw;
  return Tweedie{{}, p, std::isfinite(phi_m) && phi_m > 0.0 ? phi_m : data_dispersion(p, y, w)};
}

Vector Tweedie::search_start(VectorView y, VectorView w) const {
  const double data = std::log(data_dispersion(p, y, w));
  Vector v = start_theta();
  v[0] = std::clamp(v[0], std::max(data - kStartLogSpread, std::log(kTweedieMinPhi)), std::max(data + kStartLogSpread, std::log(kTweedieMinPhi)));
  return {v[0], v[0], v[1]};
}

Vector Tweedie::start_theta() const {
  // ln 19 is the power coordinate of p = 1.95, −ln 19 that of p = 1.05.
  const double power_bound = std::log((kTweedieMaxPower - 1.0) / (2.0 - kTweedieMaxPower));
  Vector v = theta_from_family();
  v[0] = std::max(v[0], std::log(kTweedieMinPhi));
  v[1] = std::clamp(v[1], -power_bound, power_bound);
  return v;
}

}  // namespace kavri::family
