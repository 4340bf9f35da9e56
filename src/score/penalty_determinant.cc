/*
 * Computes the penalty term R = ½·ln|S_λ|₊ with its gradient and Hessian in ρ, treating penalties
 * one at a time where their non-zero rows are disjoint and jointly where they share rows. Groups
 * come first: each penalty's non-zero rows, read from p × p matrices or from a block form, are
 * merged by union-find into connected groups, each with the union of its rows. A block form also
 * copies each member's rows × rows entries, since it holds no p × p penalty to read.
 * penalty_determinant then walks the groups: a lone penalty adds its given rank and log
 * pseudo-determinant, while a group of several is eigendecomposed over its rows, keeping as many
 * eigenvalues as the unweighted sum's rank.
 */
#include "score/penalty_determinant.h"

#include <cmath>
#include <numeric>
#include <vector>

#include "design/dense_rule.h"
#include "design/penalty.h"
#include "linalg/lapack.h"

namespace kavri::score {
namespace {

using linalg::Matrix;

using Group = PenaltyGroup;

// Groups of penalties connected by shared rows, each with the union of
// their rows, from each penalty's rows holding a non-zero.
std::vector<Group> overlapping_groups(std::vector<std::vector<bool>> rows) {
  // Union-find over penalty indices; root follows parent links without compressing them, so each
  // call costs the depth of that tree.
  const std::size_t m = rows.size();
  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto root = [&](std::size_t j) {
    while (parent[j] != j) j = parent[j];
    return j;
  };
  // Two penalties join when any row is non-zero in both, and rows beyond the shorter support are
  // not compared. For example, if penalties 0 and 1 are both non-zero at row 4 and penalty 2 is
  // non-zero elsewhere, the groups are {0,1} and {2}.
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a + 1; b < m; ++b)
      for (std::size_t i = 0; i < rows[a].size() && i < rows[b].size(); ++i)
        if (rows[a][i] && rows[b][i]) {
          parent[root(b)] = root(a);
          break;
        }

  std::vector<Group> groups;
  std::vector<std::size_t> group_of_root(m, m);
  // Groups are numbered in order of their lowest member, and members stay ascending within a
  // group; the value m marks a root that has no group yet.
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t r = root(j);
    if (group_of_root[r] == m) {
      group_of_root[r] = groups.size();
      groups.push_back({});
    }
    groups[group_of_root[r]].members.push_back(j);
  }
  for (Group& g : groups) {
    // A row enters the group's rows once, however many members hold it, so the rows stay ascending
    // and unique.
    const std::size_t p = rows[g.members.front()].size();
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j : g.members)
        if (rows[j][i]) {
          g.rows.push_back(i);
          break;
        }
  }
  return groups;
}

// Member a's entry at the group's rows r and c.
double member_entry(std::span<const Matrix> penalties, const Group& g, std::size_t a, std::size_t r, std::size_t c) {
  // When member_blocks is filled, it is indexed by the group's own row positions r and c, not by
  // rows of the p × p space.
  if (!g.member_blocks.empty()) return g.member_blocks[a](r, c);
  return penalties[g.members[a]](g.rows[r], g.rows[c]);
}

// Σ_j weight_j·S_j restricted to the group's rows and columns.
Matrix block_sum(std::span<const Matrix> penalties, const Group& g, const std::vector<double>& weight) {
  const std::size_t b = g.rows.size();
  Matrix out(b, b);
  for (std::size_t a = 0; a < g.members.size(); ++a)
    for (std::size_t r = 0; r < b; ++r)
      for (std::size_t c = 0; c < b; ++c) out(r, c) += weight[g.members[a]] * member_entry(penalties, g, a, r, c);
  return out;
}

}  // namespace

PenaltyGroups penalty_groups(std::span<const Matrix> penalties) {
  std::vector<std::vector<bool>> rows;
  for (const Matrix& s : penalties) rows.push_back(design::penalty_support(s));
  return {overlapping_groups(std::move(rows))};
}

PenaltyGroups penalty_groups(const design::ModelDesign& design) {
  // A design whose penalties exist only in block form is grouped from those blocks; any other
  // design is grouped from its p × p list.
  if (!design::penalties_in_blocks(design)) return penalty_groups(design.penalties);
  return penalty_groups(*design.re_blocks);
}

PenaltyGroups penalty_groups(const design::ReBlocks& blocks) {
  std::vector<std::vector<bool>> rows;
  for (const linalg::BlockSystem& s : blocks.penalties) rows.push_back(design::block_support(blocks.partition, s));
  PenaltyGroups out{overlapping_groups(std::move(rows))};
  for (Group& g : out.groups) {
    // A lone penalty needs no copied entries, because penalty_determinant reads only its rank and
    // log pseudo-determinant.
    if (g.members.size() == 1) continue;
    const std::size_t b = g.rows.size();
    for (std::size_t j : g.members) {
      Matrix s(b, b);
      for (std::size_t r = 0; r < b; ++r)
        for (std::size_t c = 0; c < b; ++c)
          s(r, c) = design::block_entry(blocks.partition, blocks.penalties[j], g.rows[r], g.rows[c]);
      g.member_blocks.push_back(std::move(s));
    }
  }
  return out;
}

Result<PenaltyDeterminant> penalty_determinant(std::span<const Matrix> penalties,
                                               std::span<const std::uint64_t> ranks,
                                               std::span<const double> log_pdets, linalg::VectorView rho) {
  return penalty_determinant(penalty_groups(penalties), penalties, ranks, log_pdets, rho);
}

Result<PenaltyDeterminant> penalty_determinant(const PenaltyGroups& groups, std::span<const Matrix> penalties,
                                               std::span<const std::uint64_t> ranks,
                                               std::span<const double> log_pdets, linalg::VectorView rho) {
  const std::size_t m = penalties.size();
  PenaltyDeterminant out{.value = 0.0, .gradient = linalg::Vector(m, 0.0), .hessian = Matrix(m, m)};
  std::vector<double> lambda(m);
  for (std::size_t j = 0; j < m; ++j) lambda[j] = std::exp(rho[j]);

  double sum = 0.0;  // 2R
  for (const Group& g : groups.groups) {
    // A lone penalty's Hessian entry stays 0, because its term ½(r_j·ρ_j + ℓ_j) is linear in ρ_j.
    if (g.members.size() == 1) {
      const std::size_t j = g.members.front();
      const double r = static_cast<double>(ranks[j]);
      sum += r * rho[j] + log_pdets[j];
      out.gradient[j] = 0.5 * r;
      continue;
    }
    // The rank of the unweighted sum, as the design counts it for M_p.
    KAVRI_TRY(const design::PenaltySummary structure,
              design::penalty_rank_and_log_pdet(block_sum(penalties, g, std::vector<double>(m, 1.0))));
    auto eig = linalg::eigh(block_sum(penalties, g, lambda));
    if (!eig) return linalg_error("eigh failed in penalty determinant: " + eig.error().text());
    const std::size_t b = g.rows.size();
    // For example, with b = 3 and rank 2, first = 1, so the eigenvalues at indices 1 and 2 enter
    // the log sum. The count comes from the unweighted sum, so it does not change with λ.
    const std::size_t first = b - structure.rank;  // eigenvalues ascend: the rank largest ones
    for (std::size_t k = first; k < b; ++k) sum += std::log(eig->values[k]);
    // In the retained eigenbasis T_j = V'S_jV / √(μ_k μ_l): tr(B⁺S_j) is its
    // trace and tr(B⁺S_iB⁺S_j) the sum of T_i ⊙ T_j.
    const std::size_t r = b - first;
    std::vector<Matrix> scaled(g.members.size(), Matrix(r, r));
    for (std::size_t a = 0; a < g.members.size(); ++a) {
      Matrix sv(b, r);  // S_j·V over the retained columns
      for (std::size_t row = 0; row < b; ++row)
        for (std::size_t k = 0; k < r; ++k) {
          // This loop-local sum is separate from the running 2R declared above and shadows it
          // inside the loop.
          double sum = 0.0;
          for (std::size_t c = 0; c < b; ++c) sum += member_entry(penalties, g, a, row, c) * eig->vectors(c, first + k);
          sv(row, k) = sum;
        }
      for (std::size_t k = 0; k < r; ++k)
        for (std::size_t l = 0; l < r; ++l) {
          double sum = 0.0;
          for (std::size_t row = 0; row < b; ++row) sum += eig->vectors(row, first + k) * sv(row, l);
          // Dividing by √(μ_k·μ_l) splits B⁺ evenly between the two sides, so the trace of T_a is
          // tr(B⁺S_a) over the retained range.
          scaled[a](k, l) = sum / std::sqrt(eig->values[first + k] * eig->values[first + l]);
        }
    }
    for (std::size_t a = 0; a < g.members.size(); ++a) {
      const std::size_t i = g.members[a];
      double trace = 0.0;
      for (std::size_t k = 0; k < r; ++k) trace += scaled[a](k, k);
      out.gradient[i] = 0.5 * (lambda[i] * trace);
      // The diagonal receives the first-order term here once; the c == a pass of the loop below
      // then subtracts the λ_i² product term from the same entry.
      out.hessian(i, i) += 0.5 * (lambda[i] * trace);
      for (std::size_t c = 0; c < g.members.size(); ++c) {
        const std::size_t j = g.members[c];
        double cross = 0.0;
        for (std::size_t k = 0; k < r; ++k)
          for (std::size_t l = 0; l < r; ++l) cross += scaled[a](k, l) * scaled[c](l, k);
        // cross is tr(T_a·T_c), and every ordered pair (i, j) is visited, so both triangles of the
        // Hessian are filled.
        out.hessian(i, j) -= 0.5 * (lambda[i] * lambda[j] * cross);
      }
    }
  }
  // sum holds 2R, so halving gives R; the gradient and Hessian entries were already halved one by
  // one.
  out.value = 0.5 * sum;
  return out;
}

}  // namespace kavri::score
