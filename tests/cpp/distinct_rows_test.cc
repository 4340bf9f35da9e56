// The count of distinct rows a fit needs: at least the unpenalized
// coefficients, and one row more than those and the shape coordinates
// where a shape or a residual scale is read off the data, with equal rows
// and rows of weight 0 not adding to it.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "design/additive.h"
#include "design/dense_rule.h"
#include "fit/distinct_rows.h"
#include "design_fixtures.h"
#include "test_util.h"

namespace kavri::fit {
namespace {

using linalg::Matrix;
using linalg::Vector;

// Rows (1, x_i, x_i²) with the last penalized: M_p = 2.
design::ModelDesign quadratic_rows(const std::vector<double>& x) {
  design::ModelDesign d;
  d.model_matrix = Matrix(x.size(), 3);
  for (std::size_t i = 0; i < x.size(); ++i) {
    d.model_matrix(i, 0) = 1.0;
    d.model_matrix(i, 1) = x[i];
    d.model_matrix(i, 2) = x[i] * x[i];
  }
  d.null_space_dim = 2;
  return d;
}

TEST(DistinctRows, CountsRowsThatDifferAndCarryWeight) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::optional<Vector> w;
    RowDemand demand;
    std::string message;  // empty: accepted
  };
  const std::string needs = "the fit needs at least ";
  const std::string plain =
      needs + "2 distinct rows of positive weight (2 unpenalized coefficients and 0 shape parameters); got 1";
  const Case cases[] = {
      {"two rows", {0.0, 1.0}, std::nullopt, {}, ""},
      {"one row", {0.5}, std::nullopt, {}, plain},
      {"one row repeated", {0.5, 0.5, 0.5, 0.5}, std::nullopt, {}, plain},
      {"-0 is 0", {0.0, -0.0}, std::nullopt, {}, plain},
      {"weight 0 is no row", {0.0, 1.0, 2.0}, Vector{1.0, 0.0, 0.0}, {}, plain},
      {"shape coordinates need a row beyond M_p + s", {0.0, 1.0, 2.0, 3.0, 3.0}, std::nullopt,
       {.shape_coordinates = 2},
       needs + "5 distinct rows of positive weight (2 unpenalized coefficients, 2 shape parameters and a "
               "residual); got 4"},
      {"and fit with it", {0.0, 1.0, 2.0, 3.0, 4.0}, std::nullopt, {.shape_coordinates = 2}, ""},
      {"a residual scale needs it too", {0.0, 1.0, 1.0}, std::nullopt, {.residual_scale = true},
       needs + "3 distinct rows of positive weight (2 unpenalized coefficients, 0 shape parameters and a "
               "residual); got 2"},
      {"and fits with it", {0.0, 1.0, 2.0}, std::nullopt, {.residual_scale = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const design::ModelDesign d = quadratic_rows(c.x);
    const std::optional<linalg::VectorView> w = c.w ? std::optional(linalg::VectorView(*c.w)) : std::nullopt;
    const Result<void> r = require_distinct_rows(d, w, c.demand);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      testing::expect_invalid_parameter(r.error(), c.message);
    }
  }
}

TEST(DistinctRows, WithoutTheModelMatrixTheCountsAreTheSame) {
  // 1500 rows of few distinct covariate values. The counts are worked out
  // from the covariates the terms read (equal covariates, equal rows, and
  // a spline row is one-to-one in its covariate); the design that keeps X
  // and the one that does not must both give them. The random effect keeps
  // X in the build, so its compact-only reading is made by dropping X.
  using design::TermSpec;
  const std::size_t n = 1500;
  Matrix x(n, 3);
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = 0.25 * static_cast<double>(i % 2);
    x(i, 1) = std::sqrt(static_cast<double>(i % 3));
    x(i, 2) = static_cast<double>(i % 5) - 2.0;
    y[i] = static_cast<double>(i % 4);
  }
  Vector some(n, 1.0);
  for (std::size_t i = 0; i < n; ++i)
    if (i % 5 == 0) some[i] = 0.0;
  struct Case {
    const char* name;
    std::vector<TermSpec> terms;
    std::vector<std::size_t> columns;  // what the terms read
    std::optional<Vector> w;
    RowDemand demand;
  };
  const Case cases[] = {
      // M_p = 2, two distinct rows: enough, but not with a shape parameter.
      {"cr of two values", {testing::cr_term(0, 4)}, {0}, std::nullopt, {}},
      {"cr of two values and a shape", {testing::cr_term(0, 4)}, {0}, std::nullopt, {.shape_coordinates = 1}},
      // M_p = 4, six distinct rows.
      {"te of two by three values", {testing::te_term(0, 1, 3, 3)}, {0, 1}, std::nullopt,
       {.shape_coordinates = 2}},
      {"te and cr", {testing::te_term(0, 1, 3, 3), testing::cr_term(2, 4)}, {0, 1, 2}, std::nullopt,
       {.residual_scale = true}},
      {"te and cr on weighted rows", {testing::te_term(0, 1, 3, 3), testing::cr_term(2, 4)}, {0, 1, 2}, some, {}},
      {"cr and re", {testing::cr_term(0, 3), testing::re_term(2)}, {0, 2}, some, {.shape_coordinates = 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<linalg::VectorView> w = c.w ? std::optional(linalg::VectorView(*c.w)) : std::nullopt;
    std::set<std::vector<double>> rows, pairs;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double wi = c.w ? (*c.w)[i] : 1.0;
      if (!(wi > 0.0)) continue;
      std::vector<double> key;
      for (std::size_t col : c.columns) key.push_back(x(i, col));
      rows.insert(key);
      key.push_back(y[i]);
      pairs.insert(key);
      total += wi;
    }

    auto dense = design::build_additive_design(x, c.terms);
    auto lean = design::build_additive_design(x, c.terms, design::FitRows::CompactOnly);
    ASSERT_TRUE(dense.has_value() && lean.has_value());
    if (lean->model_matrix.rows > 0) {
      ASSERT_TRUE(lean->compact.has_value());
      lean->model_matrix = Matrix();
    }
    const std::uint64_t needed = dense->null_space_dim + c.demand.shape_coordinates +
                                 (c.demand.shape_coordinates > 0 || c.demand.residual_scale ? 1 : 0);
    for (const design::ModelDesign* d : {&*dense, &*lean}) {
      const Result<void> r = require_distinct_rows(*d, w, c.demand);
      EXPECT_EQ(r.has_value(), rows.size() >= needed);
      if (!r.has_value()) {
        const std::string got = "; got " + std::to_string(rows.size());
        EXPECT_TRUE(r.error().message().ends_with(got)) << r.error().message();
      }
      EXPECT_DOUBLE_EQ(mean_replicate_count(*d, y, w), total / static_cast<double>(pairs.size()));
    }
  }
}

}  // namespace
}  // namespace kavri::fit
