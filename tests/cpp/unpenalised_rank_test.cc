#include "design/unpenalised_rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "design/additive.h"
#include "design/dense_rule.h"
#include "design/single_design.h"
#include "family/gaussian.h"
#include "fit/plain_driver.h"
#include "linalg/lapack.h"
#include "design_fixtures.h"
#include "test_util.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::Vector;
using testing::cr_stable_term;
using testing::cr_term;
using testing::re_term;
using testing::te_term;

constexpr std::size_t kRows = 200;

// An uneven smooth covariate with distinct values, and a wiggle that is
// nearly uncorrelated with it.
double smooth_at(std::size_t i, std::size_t rows) {
  const double t = static_cast<double>(i) / static_cast<double>(rows - 1);
  return 3.0 * t * t + 0.4 * std::sin(7.0 * t) - 1.0;
}
double wiggle_at(std::size_t i) { return std::sin(37.0 * static_cast<double>(i)); }

// Column 0 the smooth covariate, column 1 `second` of it and the row, column
// 2 the wiggle.
template <class Second>
Matrix covariates(Second second, std::size_t rows) {
  Matrix x(rows, 3);
  for (std::size_t i = 0; i < rows; ++i) {
    x(i, 0) = smooth_at(i, rows);
    x(i, 1) = second(x(i, 0), i);
    x(i, 2) = wiggle_at(i);
  }
  return x;
}

std::string collinear(const std::string& parts) {
  return "the unpenalised parts of " + parts +
         " are collinear: one of their directions has 1 − R² below 0.00000001 on the others, so the data cannot "
         "tell them apart and no penalty separates them; the fit is not determined for any smoothing parameter";
}

// The unpenalised functions of each term in closed form, apart from the
// library's penalties: the intercept, a spline's centred linear trend, a
// tensor's centred x_a, x_b and x_a·x_b (the null space of its two margin
// penalties together); a random effect has none.
std::vector<Vector> closed_form_unpenalised(const Matrix& x, const std::vector<TermSpec>& terms) {
  const auto centred = [&](auto f) {
    Vector v(x.rows);
    double mean = 0.0;
    for (std::size_t i = 0; i < x.rows; ++i) mean += (v[i] = f(i));
    mean /= static_cast<double>(x.rows);
    for (double& e : v) e -= mean;
    return v;
  };
  std::vector<Vector> out{Vector(x.rows, 1.0)};
  for (const TermSpec& t : terms) {
    if (t.is<TermSpec::Cr>()) out.push_back(centred([&](std::size_t i) { return x(i, t.as<TermSpec::Cr>().col); }));
    if (t.is<TermSpec::CrStable>())
      out.push_back(centred([&](std::size_t i) { return x(i, t.as<TermSpec::CrStable>().col); }));
    if (t.is<TermSpec::Te>()) {
      const TermSpec::Te& te = t.as<TermSpec::Te>();
      out.push_back(centred([&](std::size_t i) { return x(i, te.col_a); }));
      out.push_back(centred([&](std::size_t i) { return x(i, te.col_b); }));
      out.push_back(centred([&](std::size_t i) { return x(i, te.col_a) * x(i, te.col_b); }));
    }
  }
  return out;
}

// The smallest eigenvalue of the Gram matrix of those columns weighted by
// √w and scaled to unit norm.
double smallest_eigenvalue(const std::vector<Vector>& columns, const std::optional<Vector>& w) {
  const std::size_t m = columns.size(), n = columns.front().size();
  std::vector<Vector> u = columns;
  for (Vector& c : u) {
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm += (c[i] *= w ? std::sqrt((*w)[i]) : 1.0) * c[i];
    for (double& e : c) e /= std::sqrt(norm);
  }
  Matrix g(m, m);
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b)
      for (std::size_t i = 0; i < n; ++i) g(a, b) += u[a][i] * u[b][i];
  return linalg::eigh(std::move(g)).value().values.front();
}

struct Case {
  const char* name;
  Matrix x;
  std::vector<TermSpec> terms;  // empty: the single-smooth "cr" design of column 0, k = 6
  std::optional<Vector> weights;
  std::string message;  // empty: a determined fit
  // The driver's refusal where it differs: data of fewer distinct rows than
  // the unpenalised dimension are refused for that, by name, first.
  std::string driver_message = "";
};

std::vector<Case> rank_cases(std::size_t rows = kRows) {
  const Matrix twin = covariates([](double x0, std::size_t) { return x0; }, rows);
  const Matrix affine = covariates([](double x0, std::size_t) { return 2.0 * x0 + 3.0; }, rows);
  const Matrix squared = covariates([](double x0, std::size_t) { return x0 * x0; }, rows);
  // Correlation 0.999 with column 0.
  const Matrix near = covariates([](double x0, std::size_t i) { return x0 + 0.052 * wiggle_at(i + 1000); }, rows);
  // Seven distinct values, each the knot of a seven-knot spline.
  Matrix levels = covariates([](double x0, std::size_t) { return x0; }, rows);
  for (std::size_t i = 0; i < rows; ++i) levels(i, 0) = static_cast<double>((i * 3) % 7) * 0.5;
  // Column 1 differs from column 0 only on rows of zero weight.
  Matrix apart_unweighted = twin;
  Vector half(rows, 1.0);
  for (std::size_t i = 0; i < rows; i += 2) {
    apart_unweighted(i, 1) += 0.3 * wiggle_at(i);
    half[i] = 0.0;
  }
  // Every row of positive weight at one value of column 0.
  Vector one_value(rows, 0.0);
  for (std::size_t i = 0; i < rows; ++i)
    if (levels(i, 0) == 1.5) one_value[i] = 1.0;

  const std::string splines = R"(term 0 (0, "cr") and term 1 (1, "cr"))";
  return {
      // Refused: the unpenalised parts are collinear.
      {"splines of twin columns", twin, {cr_term(0, 5), cr_term(1, 5)}, std::nullopt, collinear(splines)},
      {"splines of a column and its affine image", affine, {cr_term(0, 6), cr_term(1, 6)}, std::nullopt,
       collinear(splines)},
      {"stable spline of the affine image", affine, {cr_term(0, 6), re_term(2), cr_stable_term(1, 5)}, std::nullopt,
       collinear(R"(term 0 (0, "cr") and term 2 (1, "cr_stable"))")},
      {"spline beside a tensor of its twin", twin, {cr_term(0, 5), te_term(1, 2, 4, 4)}, std::nullopt,
       collinear(R"(term 0 (0, "cr") and term 1 ((1, 2), "te"))")},
      {"tensor of a column and its affine image", affine, {te_term(0, 1, 4, 4)}, std::nullopt,
       "the unpenalised part of term 0 ((0, 1), \"te\") is collinear in itself: one of its directions has 1 − R² "
       "below 0.00000001 on the others, so the data cannot tell them apart and no penalty separates them; the fit "
       "is not determined for any smoothing parameter"},
      // Rows of zero weight reach nothing.
      {"twins on the rows of positive weight", apart_unweighted, {cr_term(0, 5), cr_term(1, 5)}, half,
       collinear(splines)},
      {"one value on the rows of positive weight", levels, {}, one_value,
       collinear("the intercept and the smooth of column 0"),
       "the fit needs at least 2 distinct rows of positive weight (2 unpenalized coefficients and 0 shape "
       "parameters); got 1"},
      // Determined fits.
      {"the same columns unweighted", apart_unweighted, {cr_term(0, 5), cr_term(1, 5)}, std::nullopt, ""},
      {"correlation 0.999", near, {cr_term(0, 6), cr_term(1, 6)}, std::nullopt, ""},
      {"random effect at the spline's knots", levels, {cr_term(0, 7), re_term(0)}, std::nullopt, ""},
      {"tensor of a column and its square", squared, {te_term(0, 1, 4, 4)}, std::nullopt, ""},
      {"single smooth", levels, {}, std::nullopt, ""},
  };
}

ModelDesign design_of(const Case& c, FitRows fit = FitRows::Dense) {
  if (c.terms.empty()) return build_single_design(SingleDesign::Cr, c.x, 6, fit).value();
  return build_additive_design(c.x, c.terms, fit).value();
}

// The case's outcome: accepted, or refused as singular with its message.
void expect_decision(const Result<void>& rank, const Case& c) {
  if (c.message.empty()) {
    EXPECT_TRUE(rank.has_value()) << rank.error().display();
  } else {
    ASSERT_FALSE(rank.has_value());
    ASSERT_TRUE(rank.error().is<SingularSystem>());
    EXPECT_EQ(rank.error().message(), c.message);
  }
}

TEST(UnpenalisedRank, RefusedDesignsAreTheCollinearOnes) {
  // The closed-form unpenalised columns leave a collinear design at the
  // rounding of a unit-diagonal Gram matrix, below 1e-13, and the others
  // above 1e-4; any basis of the same spans, such as the library's
  // eigenvectors of the penalties, moves these by a factor no larger than
  // the conditioning of a term's own few columns, far from both sides of
  // the 1e-8 threshold. So every BLAS kernel takes the same decision.
  for (const Case& c : rank_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<TermSpec> terms = c.terms.empty() ? std::vector<TermSpec>{cr_term(0, 6)} : c.terms;
    const double smallest = smallest_eigenvalue(closed_form_unpenalised(c.x, terms), c.weights);
    if (c.message.empty())
      EXPECT_GT(smallest, 1e-4);
    else
      EXPECT_LT(smallest, 1e-13);
    const ModelDesign d = design_of(c);
    std::optional<linalg::VectorView> w;
    if (c.weights) w = linalg::VectorView(*c.weights);
    expect_decision(require_identifiable(d, w), c);
  }
}

TEST(UnpenalisedRank, WithoutTheModelMatrixTheDecisionIsTheSame) {
  // At 1500 rows the compact-only build keeps no X: its columns come from
  // the compact form a block of rows at a time, or beside a random effect
  // without it (as at many levels) from the block form's dense part, and
  // the dense design's from X's rows, with and without its compact form.
  // The decisions sit decades from the threshold, so every path gives the
  // case's outcome and names the same terms.
  const std::size_t rows = 1500;
  for (const Case& c : rank_cases(rows)) {
    SCOPED_TRACE(c.name);
    const ModelDesign dense = design_of(c);
    ModelDesign from_x = dense;
    from_x.compact.reset();
    const ModelDesign lean = design_of(c, FitRows::CompactOnly);
    EXPECT_EQ(lean.model_matrix.rows, 0u);
    const bool has_re = std::ranges::any_of(c.terms, [](const TermSpec& t) { return t.is<TermSpec::Re>(); });
    ModelDesign blocks_alone = lean;
    if (has_re) {
      EXPECT_TRUE(blocks_alone.re_blocks.has_value());
      blocks_alone.compact.reset();
    }
    std::optional<linalg::VectorView> w;
    if (c.weights) w = linalg::VectorView(*c.weights);
    for (const ModelDesign* d : {&std::as_const(from_x), &dense, &lean, &std::as_const(blocks_alone)}) {
      expect_decision(require_identifiable(*d, w), c);
    }
  }
}

TEST(UnpenalisedRank, DriverRefusesBeforeItsSearchOrFitsAllOfIt) {
  // y has a smooth signal in column 0 and a small wiggle; any response
  // would do, the decision reads only the design and the weights.
  for (const Case& c : rank_cases()) {
    SCOPED_TRACE(c.name);
    Vector y(kRows);
    for (std::size_t i = 0; i < kRows; ++i) y[i] = std::sin(2.0 * c.x(i, 0)) + 0.2 * wiggle_at(i + 500);
    ModelDesign d = design_of(c);
    const double p = static_cast<double>(d.model_matrix.cols);
    const double null_space = static_cast<double>(d.null_space_dim);
    std::optional<linalg::VectorView> w;
    if (c.weights) w = linalg::VectorView(*c.weights);
    auto fitted = fit::fit_family(family::gaussian_identity(), std::move(d), kRows, y, w);
    if (!c.driver_message.empty()) {
      ASSERT_FALSE(fitted.has_value());
      testing::expect_invalid_parameter(fitted.error(), c.driver_message);
      continue;
    }
    if (!c.message.empty()) {
      ASSERT_FALSE(fitted.has_value());
      ASSERT_TRUE(fitted.error().is<SingularSystem>());
      EXPECT_EQ(fitted.error().display(), "singular system: " + c.message);
      continue;
    }
    ASSERT_TRUE(fitted.has_value()) << fitted.error().display();
    EXPECT_TRUE(fitted->converged);
    // tr((X'WX + S_λ)⁻¹X'WX) lies between the unpenalised dimension (all
    // λ infinite) and p (all zero); 1e-8 covers the rounding of the trace
    // of a system solved to some 1e-12 of its diagonal.
    EXPECT_GE(fitted->edf_total, null_space - 1e-8);
    EXPECT_LE(fitted->edf_total, p + 1e-8);
  }
}

}  // namespace
}  // namespace kavri::design
