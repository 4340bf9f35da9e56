// How far apart two outer searches of one criterion may end when each
// stopped by the search's own rules: the bounds those rules give, from the
// criterion's curvature at the optimum, for tests that reach one fit two
// ways (blocks against dense factors, compact against dense rows, warm
// against cold starts).
//
// A search stops where max|g| < kGradientTolerance·(1+M), or where a step
// (or the full step it refused) changed V by less than δ = kValueTolerance·
// (1+M). Near the optimum a Newton step lowers V by about ½·g'H⁻¹g ≥
// ½·|g|²/λ_max(H), so the value rule leaves |g| ≤ √(2·δ·λ_max) and V within
// δ of its minimum. From g = H·(ρ − ρ*) each end point then lies within
// |u_k'g|/λ_k ≤ √m·G/λ_k of ρ* along the eigenvector u_k of H: along a flat
// direction (λ_k near 0) the rules say nothing of ρ, only of V. The rules'
// other exit, a refused line search with |g| < kLooseGradientTolerance·
// (1+M), is not covered: a well-posed fixture does not reach it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "linalg/lapack.h"
#include "linalg/matrix.h"
#include "outer/newton.h"
#include "outer/outer_eval.h"

namespace kavri::testing {

// `at` is an evaluation at (or next to) the optimum; `magnitude` the M the
// driver passes to the search (its number of rows); `rounding` bounds the
// difference of the two ways' values at one point. Each bound is the sum
// over both end points, with a factor kLinearisation for the quadratic
// model of V around the optimum.
inline constexpr double kLinearisation = 2.0;

// The largest |g| entry a search may stop at by either rule, where the
// criterion's largest curvature is `largest_curvature`.
inline double stopping_gradient_bound(double largest_curvature, double magnitude) {
  const double scale = 1.0 + magnitude;
  const double largest = std::max(largest_curvature, outer::kEigenFloor);
  return std::max(outer::kGradientTolerance * scale, std::sqrt(2.0 * outer::kValueTolerance * scale * largest));
}

// The same with the curvature of the Hessian of `at`.
inline double stopping_gradient_bound(const outer::OuterEval& at, double magnitude) {
  auto eig = linalg::eigh(at.hessian);
  EXPECT_TRUE(eig.has_value());
  return stopping_gradient_bound(eig.has_value() ? eig->values.back() : 0.0, magnitude);
}

inline void expect_end_points_within_stopping_rules(const outer::OuterEval& at, double magnitude,
                                                    const linalg::Vector& rho_a, double value_a,
                                                    const linalg::Vector& rho_b, double value_b,
                                                    double rounding) {
  const double scale = 1.0 + magnitude;
  const double delta = outer::kValueTolerance * scale;
  EXPECT_LE(std::fabs(value_a - value_b), 2.0 * kLinearisation * delta + rounding) << "criterion values";

  auto eig = linalg::eigh(at.hessian);
  ASSERT_TRUE(eig.has_value());
  const std::size_t m = rho_a.size();
  ASSERT_EQ(rho_b.size(), m);
  const double gradient = stopping_gradient_bound(at, magnitude) * std::sqrt(static_cast<double>(m));
  for (std::size_t k = 0; k < m; ++k) {
    double along = 0.0;
    for (std::size_t j = 0; j < m; ++j) along += eig->vectors(j, k) * (rho_a[j] - rho_b[j]);
    const double curvature = std::max(eig->values[k], outer::kEigenFloor);
    EXPECT_LE(std::fabs(along), 2.0 * kLinearisation * gradient / curvature)
        << "end points along the eigenvector of curvature " << curvature;
  }
}

}  // namespace kavri::testing
