/*
 * Builds and reads the penalty matrices of a design: their exp(ρ)-weighted sum, per-row support,
 * single entries and quadratic forms, the embedding of a term's block in p × p, and rank with log
 * pseudo-determinant. The design-level accessors read the p × p penalties or, when
 * `penalties_in_blocks` holds, the block form in `re_blocks`, so callers need not know which one
 * is kept. Rank and log pseudo-determinant take eigenvalues straight from the diagonal when S is
 * diagonal with finite entries, else from `eigh`, and both paths share one threshold.
 */
#include "design/penalty.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

#include "common/numeric.h"
#include "design/dense_rule.h"
#include "linalg/block_factor.h"
#include "linalg/lapack.h"
#include "linalg/products.h"

namespace kavri::design {

linalg::Matrix total_penalty(std::span<const linalg::Matrix> penalties, linalg::VectorView rho) {
  // p comes from the first penalty and every other one is read as p × p, so all must share that
  // size.
  assert(!penalties.empty() && rho.size >= penalties.size());
  const std::size_t p = penalties.front().rows;
  linalg::Matrix out(p, p);
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const double e = std::exp(rho[j]);
    const linalg::Matrix& s = penalties[j];
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) out(a, b) = s(a, b) * e + out(a, b);
  }
  return out;
}

std::vector<bool> penalty_support(linalg::MatrixView s) {
  std::vector<bool> rows(s.rows, false);
  for (std::size_t i = 0; i < s.rows; ++i)
    for (std::size_t c = 0; c < s.cols; ++c)
      if (s(i, c) != 0.0) {
        rows[i] = true;
        break;
      }
  return rows;
}

double penalty_entry(const ModelDesign& design, std::size_t j, std::uint64_t a, std::uint64_t b) {
  // Block form only when the design keeps no p × p penalties; otherwise index the dense matrix.
  if (!penalties_in_blocks(design)) return design.penalties[j](a, b);
  return block_entry(design.re_blocks->partition, design.re_blocks->penalties[j], a, b);
}

std::vector<bool> penalty_support(const ModelDesign& design, std::size_t j) {
  if (!penalties_in_blocks(design)) return penalty_support(design.penalties[j]);
  return block_support(design.re_blocks->partition, design.re_blocks->penalties[j]);
}

double penalty_quadratic_form(const ModelDesign& design, std::size_t j, linalg::VectorView beta) {
  if (!penalties_in_blocks(design)) return linalg::quadratic_form(design.penalties[j], beta);
  return linalg::block_quadratic_form(design.re_blocks->partition, design.re_blocks->penalties[j], beta);
}

linalg::Matrix embed_penalty(linalg::MatrixView block, std::uint64_t start, std::uint64_t p) {
  assert(block.rows == block.cols && start + block.rows <= p);
  linalg::Matrix out(p, p);
  for (std::size_t i = 0; i < block.rows; ++i)
    for (std::size_t j = 0; j < block.cols; ++j) out(start + i, start + j) = block(i, j);
  return out;
}

namespace {

// The eigenvalues of a diagonal S with finite entries, ascending as `eigh`
// leaves them: its diagonal. A random effect's identity penalty of many
// levels is one, and its eigendecomposition would cost O(p³).
std::optional<linalg::Vector> diagonal_eigenvalues(linalg::MatrixView s) {
  linalg::Vector d(s.rows);
  for (std::size_t i = 0; i < s.rows; ++i) {
    // Only entries above the diagonal are tested, matching what `eigh` reads; any non-zero there
    // sends S to `eigh`.
    for (std::size_t j = i + 1; j < s.cols; ++j)
      if (s(i, j) != 0.0) return std::nullopt;
    d[i] = s(i, i);
    if (!std::isfinite(d[i])) return std::nullopt;
  }
  // Sorted ascending so both paths hand the same ordering to the threshold and the sum.
  std::sort(d.begin(), d.end());
  return d;
}

}  // namespace

double penalty_rank_threshold(const linalg::Vector& eigenvalues) {
  // With λ_max = 4000 the threshold is 4·10⁻⁷; with λ_max = 0.5, or when every eigenvalue is NaN,
  // it is floored to 10⁻¹⁰.
  const double lambda_max = common::nan_ignoring_max(eigenvalues, -INFINITY);
  return kPenaltyRankTolerance * common::floor_at(lambda_max, 1.0);
}

Result<PenaltySummary> penalty_rank_and_log_pdet(linalg::MatrixView s) {
  linalg::Vector values;
  if (std::optional<linalg::Vector> d = diagonal_eigenvalues(s)) {
    values = std::move(*d);
  } else {
    auto eig = linalg::eigh(s.to_matrix());
    if (!eig) return linalg_error("eigh failed in penalty rank: " + eig.error().text());
    values = std::move(eig->values);
  }
  const double threshold = penalty_rank_threshold(values);
  PenaltySummary out;
  for (double lambda : values) {
    // A NaN eigenvalue fails this comparison, so it adds neither to the rank nor to the logarithm
    // sum.
    if (lambda > threshold) {
      ++out.rank;
      out.log_pdet += std::log(lambda);
    }
  }
  return out;
}

}  // namespace kavri::design
