/*
 * Forms X'W₀X + S_λ at the prior weights (compact, dense or in random-effect blocks), adds a ridge
 * to its diagonal and factors it. It also solves a working system the Newton loop assembled. A
 * failed Cholesky is reported as a singular system.
 */
#include "inner/pirls.h"

#include "linalg/cholesky.h"
#include "linalg/lapack.h"
#include "linalg/products.h"

namespace kavri::inner::detail {

Result<linalg::Matrix> fallback_factor(const NewtonSystem& system, linalg::VectorView prior_weights,
                                       NewtonWorkspace& ws) {
  if (system.compact != nullptr) {
    // Only X'WX is formed here: no right-hand side is passed.
    design::compact_cross_products(*system.compact, prior_weights, std::nullopt, ws.hessian, nullptr, ws.compact);
  } else {
    linalg::weighted_transpose_into(system.x, prior_weights, ws.xtw);
    linalg::multiply_into(ws.xtw, system.x, ws.hessian);
  }
  add_penalty(system.s_lambda, ws.hessian);
  const double ridge = linalg::solve_ridge(ws.hessian);
  // The ridge from solve_ridge goes on every diagonal entry before factoring.
  for (std::size_t i = 0; i < ws.hessian.rows; ++i) ws.hessian(i, i) += ridge;
  auto factor = linalg::cholesky_lower(ws.hessian);
  if (!factor) return singular_system("Cholesky failed: " + factor.error().text());
  return std::move(*factor);
}

Result<linalg::BlockFactor> fallback_block_factor(const design::ReBlocks& blocks, linalg::VectorView prior_weights,
                                                  const linalg::BlockSystem& s_lambda) {
  linalg::BlockSystem h = design::re_weighted_gram(blocks, prior_weights);
  linalg::add_scaled(h, s_lambda, 1.0);
  const double ridge = linalg::block_solve_ridge(h);
  // The ridge goes on the dense block's diagonal and on every diagonal-part entry, so all of H's
  // diagonal shifts alike.
  for (std::size_t a = 0; a < h.a.rows; ++a) h.a(a, a) += ridge;
  for (double& v : h.d) v += ridge;
  auto factor = linalg::block_cholesky(h, blocks.partition);
  if (!factor) return singular_system("Cholesky failed: " + factor.error().text());
  return std::move(*factor);
}

Result<NewtonStep> solve_working_system(const design::ReBlocks* blocks, const NewtonWorkspace& ws) {
  // With blocks attached the dense factor stays empty; otherwise the block factor does.
  if (blocks != nullptr) {
    KAVRI_TRY(linalg::BlockSolution solved, linalg::block_solve_ridged(ws.block_hessian, blocks->partition, ws.rhs));
    return NewtonStep{linalg::Matrix(), std::move(solved.factor), std::move(solved.solution)};
  }
  KAVRI_TRY(linalg::CholeskySolution solved, linalg::cholesky_solve_ridged(ws.hessian, ws.rhs));
  return NewtonStep{std::move(solved.factor), std::nullopt, std::move(solved.solution)};
}

}  // namespace kavri::inner::detail
