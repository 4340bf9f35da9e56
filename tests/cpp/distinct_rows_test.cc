// The count of distinct rows a fit needs: at least the unpenalized
// coefficients, and one row more than those and the shape coordinates
// where a shape or a residual scale is read off the data, with equal rows
// and rows of weight 0 not adding to it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fit/distinct_rows.h"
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

}  // namespace
}  // namespace kavri::fit
