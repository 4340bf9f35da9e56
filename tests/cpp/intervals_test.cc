#include "fit/intervals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "basis/cr.h"
#include "design/additive.h"
#include "design/records.h"
#include "family/poisson.h"
#include "fit/plain_driver.h"
#include "design_fixtures.h"
#include "inner_fixture.h"
#include "test_util.h"

namespace kavri::fit {
namespace {

using linalg::Matrix;
using linalg::Vector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Φ⁻¹(0.975) to double precision, independent of the library's
// approximation.
constexpr double kZ95 = 1.959963984540054;
// Relative error bound of the library's normal quantile.
constexpr double kQuantileRelativeError = 1.15e-9;
// Rounding allowance relative to Σ|terms| of a dot product or quadratic form
// over at most a few hundred terms: the summation bound is about
// (terms)·2⁻⁵³ ≈ 1e-14, so 1e-13 leaves a margin without hiding a wrong term.
constexpr double kRounding = 1e-13;

// A Poisson fit of a smooth log-mean curve with 8 "cr" knots, made once.
const FittedGam& poisson_model() {
  static const FittedGam model = [] {
    constexpr std::size_t n = 200;
    const Vector x = testing::covariate(n);
    const Vector y = testing::draw_response(testing::Response::Counts, x, 7);
    auto fitted = fit_family(family::poisson_log(), testing::cr_design(n, 8), n, y, std::nullopt);
    EXPECT_TRUE(fitted.has_value()) << fitted.error().display();
    return std::move(*fitted);
  }();
  return model;
}

// n covariate values spread over the fitted range, as an n × 1 x_new.
Matrix grid(std::size_t n, double from, double to) {
  Matrix x(n, 1);
  for (std::size_t i = 0; i < n; ++i)
    x(i, 0) = n == 1 ? from : from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  return x;
}

Matrix model_matrix(const FittedGam& model, const Matrix& x_new) {
  auto x = model_matrix_at(model, x_new);
  EXPECT_TRUE(x.has_value()) << x.error().display();
  return x ? std::move(*x) : Matrix();
}

// η = r'β and se = sqrt(r'Vr) of one row written out with plain loops, with
// the sums of absolute terms that bound their rounding.
struct Reference {
  double eta, abs_eta, se, abs_q;
};

Reference reference(const std::vector<double>& r, const FittedGam& model) {
  Reference out{0.0, 0.0, 0.0, 0.0};
  double q = 0.0;
  for (std::size_t a = 0; a < r.size(); ++a) {
    out.eta += r[a] * model.beta[a];
    out.abs_eta += std::fabs(r[a] * model.beta[a]);
    for (std::size_t b = 0; b < r.size(); ++b) {
      q += r[a] * model.vcov(a, b) * r[b];
      out.abs_q += std::fabs(r[a] * model.vcov(a, b) * r[b]);
    }
  }
  out.se = std::sqrt(q);
  return out;
}

// The bound on |half width − z·se| that rounding alone allows: the error of
// q carried through the square root to first order.
double se_rounding(const Reference& ref, double z) { return z * kRounding * ref.abs_q / (2.0 * ref.se); }

std::vector<double> row_of(const Matrix& m, std::size_t i) { return {m.row(i), m.row(i) + m.cols}; }

// Asserts equal bit patterns, NaN included, except at row `skip`.
void expect_same_bits(const Vector& got, const Vector& expected, std::size_t skip = SIZE_MAX) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i == skip) continue;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i]))
        << "row " << i << ": " << got[i] << " against " << expected[i];
  }
}

TEST(WaldInterval, IsTheLinearPredictorPlusMinusZTimesTheStoredCovarianceForm) {
  const FittedGam& model = poisson_model();
  ASSERT_GT(model.beta.size(), 1u);

  auto z = interval_quantile(0.95);
  ASSERT_TRUE(z.has_value()) << z.error().display();
  EXPECT_NEAR(*z, kZ95, kQuantileRelativeError * kZ95);

  // More rows than one block of the covariance product, so that rows of the
  // second block are checked too.
  const Matrix x = model_matrix(model, grid(kIntervalBlockRows + 45, 0.02, 0.98));
  ASSERT_EQ(x.cols, model.beta.size());
  const Interval got = wald_interval(x, model, *z);
  ASSERT_EQ(got.mean.size(), x.rows);
  ASSERT_EQ(got.lo.size(), x.rows);
  ASSERT_EQ(got.hi.size(), x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    SCOPED_TRACE(i);
    const Reference ref = reference(row_of(x, i), model);
    ASSERT_GT(ref.se, 0.0);
    // The quantile's own error scales the half width; rounding adds to it.
    const double half_width_tol = kQuantileRelativeError * kZ95 * ref.se + se_rounding(ref, kZ95);
    const double eta_tol = kRounding * ref.abs_eta;
    EXPECT_NEAR(got.mean[i], ref.eta, eta_tol);
    EXPECT_NEAR(got.lo[i], ref.eta - kZ95 * ref.se, eta_tol + half_width_tol);
    EXPECT_NEAR(got.hi[i], ref.eta + kZ95 * ref.se, eta_tol + half_width_tol);
  }
}

// A majorant of |x| for a "cr" term's columns b(v)·Z at v: the absolute
// value of every product in them with b(v) written from the knot values and
// second derivatives at the ends of v's segment (see
// `basis::cr_second_derivative_map`), before anything cancels. Predictions
// from those local entries round relative to this row rather than to |x|.
std::vector<double> spline_majorant(const design::CrPredictor& p, double v) {
  const Vector& t = p.knots;
  const std::size_t k = t.size();
  const Matrix f = basis::cr_second_derivative_map(t);
  // Weights of the values at knots i, i + 1 and of the second derivatives
  // there; outside the knots the line of the end interval.
  std::size_t i = 0;
  double wv0, wv1, wf0, wf1;
  if (v < t[0] || v > t[k - 1]) {
    const bool below = v < t[0];
    i = below ? 0 : k - 2;
    const double h = t[i + 1] - t[i];
    const double s = below ? (v - t[0]) / h : (v - t[k - 1]) / h;
    wv0 = below ? std::fabs(1.0 - s) : std::fabs(s);
    wv1 = below ? std::fabs(s) : std::fabs(1.0 + s);
    wf0 = h * h * std::fabs(s) / (below ? 3.0 : 6.0);
    wf1 = h * h * std::fabs(s) / (below ? 6.0 : 3.0);
  } else {
    while (i + 2 < k && v >= t[i + 1]) ++i;
    const double h = t[i + 1] - t[i], u = (v - t[i]) / h, w = 1.0 - u;
    wv0 = w;
    wv1 = u;
    wf0 = h * h * std::fabs(w * w * w - w) / 6.0;
    wf1 = h * h * std::fabs(u * u * u - u) / 6.0;
  }
  std::vector<double> raw(k, 0.0);
  for (std::size_t j = 0; j < k; ++j) raw[j] = wf0 * std::fabs(f(i, j)) + wf1 * std::fabs(f(i + 1, j));
  raw[i] += wv0;
  raw[i + 1] += wv1;
  std::vector<double> m(p.centring.cols, 0.0);
  for (std::size_t c = 0; c < p.centring.cols; ++c)
    for (std::size_t j = 0; j < k; ++j) m[c] += raw[j] * std::fabs(p.centring(j, c));
  return m;
}

// The bounds on |η − η_ref| and on |half width − half width_ref| that the
// rounding of both allows, given a majorant m of the row: kRounding
// relative to m'|β| and m'|V|m for each of the two, the form's carried
// through the square root to first order at the reference's se.
struct Tolerances {
  double eta, half_width;
};
Tolerances rounding_tolerances(const std::vector<double>& m, const FittedGam& model, double se) {
  double abs_eta = 0.0, abs_q = 0.0;
  for (std::size_t a = 0; a < m.size(); ++a) {
    abs_eta += m[a] * std::fabs(model.beta[a]);
    for (std::size_t b = 0; b < m.size(); ++b) abs_q += m[a] * std::fabs(model.vcov(a, b)) * m[b];
  }
  return {2.0 * kRounding * abs_eta, kZ95 * 2.0 * kRounding * abs_q / (2.0 * se)};
}

// Asserts each row's η and bounds within the rounding of both computations
// of the whole model matrix's, m(i) a majorant of row i; NaN rows are NaN
// in both.
template <class Majorant>
void expect_rounding_apart(const Vector& eta, const Interval& got, const Matrix& x, const FittedGam& model,
                           Majorant&& m) {
  const Interval whole = wald_interval(x, model, kZ95);
  expect_same_bits(got.mean, eta);
  for (std::size_t i = 0; i < x.rows; ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(whole.mean[i])) {
      for (double v : {eta[i], got.lo[i], got.hi[i]}) EXPECT_TRUE(std::isnan(v));
      continue;
    }
    const double se = (whole.hi[i] - whole.lo[i]) / (2.0 * kZ95);
    ASSERT_GT(se, 0.0);
    const std::vector<double> row = m(i);
    ASSERT_EQ(row.size(), model.beta.size());
    const Tolerances tol = rounding_tolerances(row, model, se);
    EXPECT_NEAR(eta[i], whole.mean[i], tol.eta);
    EXPECT_NEAR(got.lo[i], whole.lo[i], tol.eta + tol.half_width);
    EXPECT_NEAR(got.hi[i], whole.hi[i], tol.eta + tol.half_width);
  }
}

// η and the interval of every row of x_new through `BlockedPrediction`.
struct Blocked {
  Vector eta;
  Interval interval;
};
Blocked blocked_prediction(const FittedGam& model, const Matrix& x_new) {
  const std::size_t n = x_new.rows;
  Blocked r{Vector(n, -1.0), {Vector(n, -1.0), Vector(n, -1.0), Vector(n, -1.0)}};
  auto prediction = BlockedPrediction::prepare(model, x_new);
  EXPECT_TRUE(prediction.has_value()) << prediction.error().display();
  if (!prediction) return r;
  EXPECT_EQ(prediction->rows(), n);
  prediction->linear_predictor(r.eta);
  prediction->wald_interval(kZ95, r.interval.mean, r.interval.lo, r.interval.hi);
  return r;
}

TEST(BlockedPrediction, AgreesWithTheWholeMatrixToRoundingAndKeepsEachRowToItself) {
  // Three whole blocks and a partial fourth, over and beyond the knots, so
  // that every segment of the basis occurs in some block; a NaN covariate
  // in the second block. Blocked results come from the term's local
  // entries rather than from the rebuilt rows, so they agree with the
  // whole model matrix's to the rounding of both.
  const FittedGam& model = poisson_model();
  const auto& predictor = model.predictor.as<design::CrPredictor>();
  const std::size_t n = 3 * kIntervalBlockRows + 45;
  const std::size_t bad = kIntervalBlockRows + 7;
  const Matrix clean = grid(n, -0.2, 1.2);
  Matrix x_new = clean;
  x_new(bad, 0) = kNaN;

  const Blocked got = blocked_prediction(model, x_new);
  expect_rounding_apart(got.eta, got.interval, model_matrix(model, x_new), model, [&](std::size_t i) {
    std::vector<double> m{1.0};
    for (double v : spline_majorant(predictor, x_new(i, 0))) m.push_back(v);
    return m;
  });

  // The NaN row is NaN throughout, and no other row knows of it: each
  // row's values are its own, bit for bit, wherever it falls in a block.
  const Blocked without = blocked_prediction(model, clean);
  expect_same_bits(got.eta, without.eta, bad);
  expect_same_bits(got.interval.lo, without.interval.lo, bad);
  expect_same_bits(got.interval.hi, without.interval.hi, bad);
  Matrix shifted(n - 1, 1);
  for (std::size_t i = 0; i + 1 < n; ++i) shifted(i, 0) = clean(i + 1, 0);
  const Blocked later = blocked_prediction(model, shifted);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(later.eta[i]), std::bit_cast<std::uint64_t>(without.eta[i + 1])) << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(later.interval.hi[i]),
              std::bit_cast<std::uint64_t>(without.interval.hi[i + 1]))
        << i;
  }
}

TEST(BlockedPrediction, PairsOfSplinesAndLevelsAgreeWithTheWholeMatrixToRounding) {
  // Two splines and a random effect between them, so that the forms hold
  // every kind of pair: spline with spline, spline with level either way
  // round, level with itself and with the intercept. β and V need not come
  // from a fit: V is any symmetric positive definite matrix (A·A' + I/10,
  // so that every se is positive), β any vector. New rows run beyond both
  // splines' knots and through the seen levels, an unseen one and NaN.
  const Matrix x = testing::mixed_covariates(60);
  const std::vector<design::TermSpec> terms{testing::cr_term(0, 7), testing::re_term(1), testing::cr_term(2, 6)};
  auto design = design::build_additive_design(x, terms);
  ASSERT_TRUE(design.has_value()) << design.error().display();
  FittedGam model;
  model.predictor = design->predictor;
  const std::size_t p = design->model_matrix.cols;
  model.beta = Vector(p);
  Matrix a(p, p);
  for (std::size_t i = 0; i < p; ++i) {
    model.beta[i] = std::sin(1.0 + 0.7 * static_cast<double>(i));
    for (std::size_t j = 0; j < p; ++j) a(i, j) = std::cos(0.3 * static_cast<double>(i * p + j));
  }
  model.vcov = Matrix(p, p);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      double sum = i == j ? 0.1 : 0.0;
      for (std::size_t l = 0; l < p; ++l) sum += a(i, l) * a(j, l);
      model.vcov(i, j) = sum;
    }

  const std::size_t n = kIntervalBlockRows + 37;
  Matrix x_new(n, 4, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    x_new(i, 0) = -1.5 + 4.0 * t;                         // the knots span about [−1, 2]
    x_new(i, 1) = i % 5 == 4 ? 7.5 : 0.5 + static_cast<double>(i % 3);  // 7.5 is no level
    x_new(i, 2) = std::cos(5.0 * t) * 1.3;               // the knots span about [−1, 1.25]
  }
  x_new(n / 2, 2) = kNaN;

  const auto& additive = model.predictor.as<design::AdditivePredictor>();
  const auto& spline_a = additive.term_predictors[0].as<design::CrPredictor>();
  const auto& levels = additive.term_predictors[1].as<design::RePredictor>().levels;
  const auto& spline_b = additive.term_predictors[2].as<design::CrPredictor>();
  const Blocked got = blocked_prediction(model, x_new);
  expect_rounding_apart(got.eta, got.interval, model_matrix(model, x_new), model, [&](std::size_t i) {
    std::vector<double> m{1.0};
    for (double v : spline_majorant(spline_a, x_new(i, 0))) m.push_back(v);
    // An indicator has no rounding of its own: the row itself.
    for (double level : levels) m.push_back(level == x_new(i, 1) ? 1.0 : 0.0);
    for (double v : spline_majorant(spline_b, x_new(i, 2))) m.push_back(v);
    return m;
  });
}

TEST(WaldInterval, DegenerateFormsGiveNaNOrZeroWidth) {
  // η = 1 + 2·0.5 = 2 for the row (1, 0.5).
  const Matrix x(1, 2, {1.0, 0.5});
  struct Case {
    const char* name;
    Matrix vcov;
    bool nan_bounds;
  } cases[] = {
      // An unknown scale makes the whole covariance NaN.
      {"NaN covariance", Matrix(2, 2, kNaN), true},
      // x'Vx = −1e-20: a form that rounding pushed just below zero.
      {"negative form", Matrix(2, 2, {-1e-20, 0.0, 0.0, 0.0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FittedGam model;
    model.beta = {1.0, 2.0};
    model.vcov = c.vcov;
    const Interval got = wald_interval(x, model, kZ95);
    ASSERT_EQ(got.mean.size(), 1u);
    EXPECT_EQ(got.mean[0], 2.0);
    if (c.nan_bounds) {
      EXPECT_TRUE(std::isnan(got.lo[0]));
      EXPECT_TRUE(std::isnan(got.hi[0]));
    } else {
      EXPECT_EQ(got.lo[0], 2.0);
      EXPECT_EQ(got.hi[0], 2.0);
    }
  }
}

TEST(DifferenceInterval, RowsAreLpmatrixDifferencesPairedOrBroadcast) {
  const FittedGam& model = poisson_model();
  const Matrix x_a = model_matrix(model, grid(6, 0.05, 0.9));
  const Matrix x_b = model_matrix(model, grid(6, 0.1, 0.95));
  const Matrix x_one = model_matrix(model, grid(1, 0.4, 0.4));
  constexpr double z = 1.6;
  struct Case {
    const char* name;
    const Matrix& a;
    const Matrix& b;
  } cases[] = {
      {"paired", x_a, x_b},
      {"single row of b against every row of a", x_a, x_one},
      {"single row of a against every row of b", x_one, x_b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = difference_interval(c.a, c.b, model, z);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const std::size_t n = std::max(c.a.rows, c.b.rows);
    ASSERT_EQ(got->mean.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      const std::vector<double> ra = row_of(c.a, c.a.rows == 1 ? 0 : k);
      const std::vector<double> rb = row_of(c.b, c.b.rows == 1 ? 0 : k);
      std::vector<double> d(ra.size());
      for (std::size_t j = 0; j < d.size(); ++j) d[j] = ra[j] - rb[j];
      // The intercept column cancels exactly.
      EXPECT_EQ(d[0], 0.0);
      const Reference ref = reference(d, model);
      ASSERT_GT(ref.se, 0.0);
      const double eta_tol = kRounding * ref.abs_eta;
      const double half_width_tol = se_rounding(ref, z);
      EXPECT_NEAR(got->mean[k], ref.eta, eta_tol);
      EXPECT_NEAR(got->lo[k], ref.eta - z * ref.se, eta_tol + half_width_tol);
      EXPECT_NEAR(got->hi[k], ref.eta + z * ref.se, eta_tol + half_width_tol);
    }
  }
}

TEST(DifferenceInterval, IdenticalRowsGiveExactlyZeroEvenWithANaNCovariance) {
  FittedGam model = poisson_model();
  model.vcov = Matrix(model.vcov.rows, model.vcov.cols, kNaN);
  const Matrix x_new = grid(4, 0.1, 0.9);
  const Matrix x_a = model_matrix(model, x_new);
  // The covariate of row 2 again, as the single row broadcast below.
  const Matrix x_one = model_matrix(model, grid(1, x_new(2, 0), x_new(2, 0)));

  auto same = difference_interval(x_a, x_a, model, kZ95);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  for (std::size_t k = 0; k < x_a.rows; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(same->mean[k], 0.0);
    EXPECT_EQ(same->lo[k], 0.0);
    EXPECT_EQ(same->hi[k], 0.0);
  }

  // Against a broadcast row only the identical row is exempt from the NaN.
  ASSERT_EQ(row_of(x_a, 2), row_of(x_one, 0));
  auto broadcast = difference_interval(x_a, x_one, model, kZ95);
  ASSERT_TRUE(broadcast.has_value()) << broadcast.error().display();
  for (std::size_t k = 0; k < x_a.rows; ++k) {
    SCOPED_TRACE(k);
    if (k == 2) {
      EXPECT_EQ(broadcast->mean[k], 0.0);
      EXPECT_EQ(broadcast->lo[k], 0.0);
      EXPECT_EQ(broadcast->hi[k], 0.0);
    } else {
      EXPECT_TRUE(std::isfinite(broadcast->mean[k]));
      EXPECT_TRUE(std::isnan(broadcast->lo[k]));
      EXPECT_TRUE(std::isnan(broadcast->hi[k]));
    }
  }
}

TEST(DifferenceInterval, RejectsMismatchedShapesWidthFirst) {
  FittedGam model;
  model.beta = Vector(3, 1.0);
  model.vcov = Matrix::identity(3);
  struct Case {
    const char* name;
    Matrix a, b;
    const char* message;
  } cases[] = {
      {"rows neither equal nor 1", Matrix(5, 3), Matrix(3, 3),
       "predict_diff: row counts must match or one must be 1 (broadcast); got a=5, b=3"},
      {"widths differ", Matrix(2, 3), Matrix(2, 4), "predict_diff: design width mismatch (a=3, b=4)"},
      {"both differ: width first", Matrix(5, 3), Matrix(3, 4), "predict_diff: design width mismatch (a=3, b=4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = difference_interval(c.a, c.b, model, kZ95);
    ASSERT_FALSE(got.has_value());
    testing::expect_invalid_parameter(got.error(), c.message);
  }
}

TEST(IntervalQuantile, FailsOnlyWhenTheUpperProbabilityRoundsToOne) {
  // 1 − 2⁻⁵² puts (level + 1)·0.5 at 1 − 2⁻⁵³, still below 1; 1 − 2⁻⁵³ makes
  // level + 1 round to 2.
  const double last_with_quantile = 1.0 - std::ldexp(1.0, -52);
  auto edge = interval_quantile(last_with_quantile);
  ASSERT_TRUE(edge.has_value()) << edge.error().display();
  EXPECT_TRUE(std::isfinite(*edge));
  EXPECT_GT(*edge, 8.0);  // Φ⁻¹(1 − 2⁻⁵³) ≈ 8.3

  auto too_close = interval_quantile(1.0 - std::ldexp(1.0, -53));
  ASSERT_FALSE(too_close.has_value());
  testing::expect_invalid_parameter(too_close.error(),
                                    "level is too close to 1 for a normal quantile; got level=0.9999999999999999");
}

}  // namespace
}  // namespace kavri::fit
