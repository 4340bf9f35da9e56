// The count of distinct rows a fit needs: more rows of positive weight
// that differ than the unpenalized coefficients and shape coordinates it
// estimates, with equal rows and rows of weight 0 not adding to it.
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

// Rows (1, x_i, x_i²) with the last two penalized: M_p = 1.
design::ModelDesign quadratic_rows(const std::vector<double>& x) {
  design::ModelDesign d;
  d.model_matrix = Matrix(x.size(), 3);
  for (std::size_t i = 0; i < x.size(); ++i) {
    d.model_matrix(i, 0) = 1.0;
    d.model_matrix(i, 1) = x[i];
    d.model_matrix(i, 2) = x[i] * x[i];
  }
  d.null_space_dim = 1;
  return d;
}

TEST(DistinctRows, CountsRowsThatDifferAndCarryWeight) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::optional<Vector> w;
    std::uint64_t shape;
    std::string message;  // empty: accepted
  };
  const std::string needs = "the fit needs more than ";
  const Case cases[] = {
      {"two rows", {0.0, 1.0}, std::nullopt, 0, ""},
      {"one row", {0.5}, std::nullopt, 0, needs + "1 distinct rows of positive weight (1 unpenalized coefficients and 0 shape parameters); got 1"},
      {"one row repeated", {0.5, 0.5, 0.5, 0.5}, std::nullopt, 0, needs + "1 distinct rows of positive weight (1 unpenalized coefficients and 0 shape parameters); got 1"},
      {"-0 is 0", {0.0, -0.0}, std::nullopt, 0, needs + "1 distinct rows of positive weight (1 unpenalized coefficients and 0 shape parameters); got 1"},
      {"weight 0 is no row", {0.0, 1.0, 2.0}, Vector{1.0, 0.0, 0.0}, 0, needs + "1 distinct rows of positive weight (1 unpenalized coefficients and 0 shape parameters); got 1"},
      {"shape coordinates", {0.0, 1.0, 2.0}, std::nullopt, 2, needs + "3 distinct rows of positive weight (1 unpenalized coefficients and 2 shape parameters); got 3"},
      {"one more row", {0.0, 1.0, 2.0, 2.0, 3.0}, std::nullopt, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const design::ModelDesign d = quadratic_rows(c.x);
    const std::optional<linalg::VectorView> w = c.w ? std::optional(linalg::VectorView(*c.w)) : std::nullopt;
    const Result<void> r = require_distinct_rows(d, w, c.shape);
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
