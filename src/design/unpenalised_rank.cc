#include "design/unpenalised_rank.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "design/additive.h"
#include "design/compact.h"
#include "design/dense_rule.h"
#include "design/penalty.h"
#include "linalg/lapack.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::Vector;

// Columns [first, last] of the model matrix that a group of penalties
// covers; penalties whose ranges overlap sum into one group (a tensor's
// two margins).
struct PenaltyBlock {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<std::size_t> penalties;
};

// Each penalty's nonzero rows and columns, merged where they overlap, in
// column order. A penalty in block form is symmetric, so its rows are its
// columns.
std::vector<PenaltyBlock> penalty_blocks(const ModelDesign& design) {
  std::vector<PenaltyBlock> blocks;
  for (std::size_t j = 0; j < design.penalties.size(); ++j) {
    std::size_t first = SIZE_MAX, last = 0;
    if (penalties_in_blocks(design)) {
      const std::vector<bool> rows = penalty_support(design, j);
      for (std::size_t a = 0; a < rows.size(); ++a)
        if (rows[a]) {
          first = std::min(first, a);
          last = a;
        }
    } else {
      const Matrix& s = design.penalties[j];
      first = s.rows;
      for (std::size_t a = 0; a < s.rows; ++a)
        for (std::size_t b = 0; b < s.cols; ++b)
          if (s(a, b) != 0.0) {
            first = std::min({first, a, b});
            last = std::max({last, a, b});
          }
    }
    if (first > last) continue;
    blocks.push_back({first, last, {j}});
  }
  std::sort(blocks.begin(), blocks.end(), [](const PenaltyBlock& a, const PenaltyBlock& b) {
    return a.first < b.first || (a.first == b.first && a.penalties.front() < b.penalties.front());
  });
  std::vector<PenaltyBlock> merged;
  for (PenaltyBlock& b : blocks) {
    if (!merged.empty() && b.first <= merged.back().last) {
      PenaltyBlock& m = merged.back();
      m.last = std::max(m.last, b.last);
      m.penalties.insert(m.penalties.end(), b.penalties.begin(), b.penalties.end());
      std::sort(m.penalties.begin(), m.penalties.end());
    } else {
      merged.push_back(std::move(b));
    }
  }
  return merged;
}

// One unpenalised direction: z over columns [first, first + z.size()).
struct Direction {
  std::size_t first = 0;
  Vector z;
};

// Whether the block's penalties are zero off the diagonal within it: by
// construction where the block lies in the block form's diagonal part.
bool diagonal_in_block(const ModelDesign& design, const PenaltyBlock& block) {
  if (penalties_in_blocks(design) && design.re_blocks->partition.is_diagonal[block.first] &&
      design.re_blocks->partition.is_diagonal[block.last])
    return true;
  for (std::size_t j : block.penalties)
    for (std::size_t a = block.first; a <= block.last; ++a)
      for (std::size_t b = block.first; b <= block.last; ++b)
        if (a != b && penalty_entry(design, j, a, b) != 0.0) return false;
  return true;
}

// The null space of a block's penalty sum, with the threshold that ranks
// the design's penalties, so that the directions found here are the M_p
// the criterion counts. The sum is formed in list order, as
// `total_penalty` forms it at ρ = 0.
Result<std::vector<Direction>> block_null_space(const ModelDesign& design, const PenaltyBlock& block) {
  const std::size_t w = block.last - block.first + 1;
  std::vector<Direction> out;
  // A random effect's identity of many levels and the stable spline's
  // eigenvalue diagonal, whose null entry is an exact zero: neither needs
  // a w × w copy nor an eigendecomposition.
  if (diagonal_in_block(design, block)) {
    Vector d(w, 0.0);
    for (std::size_t j : block.penalties)
      for (std::size_t a = 0; a < w; ++a) d[a] = penalty_entry(design, j, block.first + a, block.first + a) + d[a];
    const double threshold = penalty_rank_threshold(d);
    for (std::size_t a = 0; a < w; ++a)
      if (d[a] <= threshold) out.push_back({block.first + a, Vector{1.0}});
    return out;
  }
  Matrix s(w, w);
  for (std::size_t j : block.penalties)
    for (std::size_t a = 0; a < w; ++a)
      for (std::size_t b = 0; b < w; ++b) s(a, b) = penalty_entry(design, j, block.first + a, block.first + b) + s(a, b);
  auto eig = linalg::eigh(std::move(s));
  if (!eig) return linalg_error("eigh failed in unpenalised rank: " + eig.error().text());
  const double threshold = penalty_rank_threshold(eig->values);
  for (std::size_t k = 0; k < w; ++k) {
    if (eig->values[k] > threshold) continue;
    Vector z(w);
    for (std::size_t a = 0; a < w; ++a) z[a] = eig->vectors(a, k);
    out.push_back({block.first, std::move(z)});
  }
  return out;
}

// The unpenalised directions in column order, each with the model-matrix
// column it starts at: unit directions of columns no penalty covers, then
// each block's null space where the block starts.
Result<std::vector<Direction>> unpenalised_directions(const ModelDesign& design) {
  const std::size_t p = column_count(design);
  const std::vector<PenaltyBlock> blocks = penalty_blocks(design);
  std::vector<Direction> out;
  std::size_t column = 0;
  for (const PenaltyBlock& block : blocks) {
    for (; column < block.first; ++column) out.push_back({column, Vector{1.0}});
    KAVRI_TRY(std::vector<Direction> null_space, block_null_space(design, block));
    for (Direction& d : null_space) out.push_back(std::move(d));
    column = block.last + 1;
  }
  for (; column < p; ++column) out.push_back({column, Vector{1.0}});
  return out;
}

// Rows of the unpenalised columns formed at a time.
constexpr std::size_t kColumnBlockRows = 1024;

// The unpenalised columns u_j = √w ⊙ X·z_j, a block of rows at a time:
// from the compact form when the design has one, each term's rows through
// G_t·Z_t (Z_t its directions), else from the model matrix's columns under
// z. Neither n × M_p nor n × p is ever formed.
class UnpenalisedColumns {
 public:
  UnpenalisedColumns(const ModelDesign& design, const std::vector<Direction>& directions)
      : design_(design), directions_(directions), source_(directions.size()) {
    if (!design.compact) return;
    const std::vector<CompactTerm>& terms = design.compact->terms;
    maps_.resize(terms.size());
    blocks_.resize(terms.size());
    std::vector<std::vector<std::size_t>> of_term(terms.size());
    for (std::size_t j = 0; j < directions.size(); ++j) {
      const std::size_t t = term_of(terms, directions[j].first);
      source_[j] = {t, of_term[t].size()};
      of_term[t].push_back(j);
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (of_term[t].empty()) continue;
      const CompactTerm& term = terms[t];
      Matrix z(detail::width(term), of_term[t].size());
      for (std::size_t c = 0; c < of_term[t].size(); ++c) {
        const Direction& d = directions[of_term[t][c]];
        assert(d.first >= term.start && d.first - term.start + d.z.size() <= z.rows);
        for (std::size_t a = 0; a < d.z.size(); ++a) z(d.first - term.start + a, c) = d.z[a];
      }
      maps_[t] = linalg::multiply(term.map, z);
    }
  }

  // Rows [first, first + rows) of every u_j into out (rows × M_p).
  void block(std::size_t first, std::size_t rows, const std::optional<linalg::VectorView>& w, Matrix& out) {
    const std::size_t m = directions_.size();
    out.rows = rows;
    out.cols = m;
    out.data.resize(rows * m);
    if (design_.compact) {
      const std::vector<CompactTerm>& terms = design_.compact->terms;
      for (std::size_t t = 0; t < terms.size(); ++t)
        if (maps_[t].cols > 0) {
          blocks_[t].rows = rows;
          blocks_[t].cols = maps_[t].cols;
          blocks_[t].data.resize(rows * maps_[t].cols);
          detail::term_rows(terms[t], maps_[t], first, rows, blocks_[t], 0);
        }
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < m; ++j) out(r, j) = blocks_[source_[j].term](r, source_[j].column);
    } else {
      // Without X, the block form's dense part: a random effect's penalty
      // is full rank, so no direction reaches the diagonal part's columns.
      const bool dense_part = design_.model_matrix.rows != row_count(design_);
      const Matrix& x = dense_part ? design_.re_blocks->dense_x : design_.model_matrix;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < m; ++j) {
          const Direction& d = directions_[j];
          const double* row = x.row(first + r) + (dense_part ? design_.re_blocks->partition.position[d.first] : d.first);
          double sum = 0.0;
          for (std::size_t a = 0; a < d.z.size(); ++a) sum += row[a] * d.z[a];
          out(r, j) = sum;
        }
    }
    if (w)
      for (std::size_t r = 0; r < rows; ++r) {
        const double root = std::sqrt((*w)[first + r]);
        for (std::size_t j = 0; j < m; ++j) out(r, j) *= root;
      }
  }

 private:
  struct Source {
    std::size_t term = 0, column = 0;  // u_j is column `column` of term `term`'s block
  };

  static std::size_t term_of(const std::vector<CompactTerm>& terms, std::size_t column) {
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (column >= terms[t].start && column < terms[t].start + detail::width(terms[t])) return t;
    assert(false && "every column belongs to a term");
    return 0;
  }

  const ModelDesign& design_;
  const std::vector<Direction>& directions_;
  std::vector<Source> source_;
  std::vector<Matrix> maps_;    // per term, G_t·Z_t (no columns where the term has no direction)
  std::vector<Matrix> blocks_;  // per term, its directions' rows of one block
};

// Σ_i u_a(i)·u_b(i) for a ≤ b, each sum from 0.0 in row order as over the
// whole columns, whatever the blocks.
Matrix unpenalised_products(const ModelDesign& design, const std::vector<Direction>& directions,
                            const std::optional<linalg::VectorView>& w) {
  const std::size_t n = row_count(design), m = directions.size();
  UnpenalisedColumns columns(design, directions);
  Matrix g(m, m), u;
  for (std::size_t first = 0; first < n; first += kColumnBlockRows) {
    const std::size_t rows = std::min(kColumnBlockRows, n - first);
    columns.block(first, rows, w, u);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* ur = u.row(r);
      for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a; b < m; ++b) g(a, b) += ur[a] * ur[b];
    }
  }
  return g;
}

// Who owns a model-matrix column, in the words of the term list.
struct Owners {
  std::vector<std::string> labels;      // "the intercept", then one per term
  std::vector<std::size_t> label_of;    // per model-matrix column
};

Owners column_owners(const ModelDesign& design) {
  const std::size_t p = column_count(design);
  Owners out{.labels = {"the intercept"}, .label_of = std::vector<std::size_t>(p, 0)};
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.payload);
  if (additive == nullptr) {
    out.labels.push_back("the smooth of column 0");
    for (std::size_t c = 1; c < p; ++c) out.label_of[c] = 1;
    return out;
  }
  for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
    const std::vector<std::uint64_t>& cols = additive->cols_used[t];
    const Predictor& term = additive->term_predictors[t];
    TermSpec spec{TermSpec::Re{cols.front()}};
    if (const auto* cr = std::get_if<CrPredictor>(&term.payload))
      spec = {TermSpec::Cr{cols.front(), cr->knots.size()}};
    else if (const auto* st = std::get_if<CrStablePredictor>(&term.payload))
      spec = {TermSpec::CrStable{cols.front(), st->knots.size()}};
    else if (const auto* te = std::get_if<TensorPredictor>(&term.payload))
      spec = {TermSpec::Te{te->col_a, te->col_b, te->knots_a.size(), te->knots_b.size()}};
    out.labels.push_back("term " + common::format_count(t) + " " + term_text(spec));
    const ColumnRange range = additive->term_col_ranges[t];
    for (std::uint64_t c = range.start; c < range.end && c < p; ++c) out.label_of[c] = t + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// The owners named for column j, collinear with the columns before it:
// its own, and those whose coefficients in its regression on the earlier
// columns (L·L'·a = C[0..j), j]) carry weight.
std::vector<std::size_t> collinear_owners(const Matrix& l, const Matrix& c, std::size_t j,
                                          const std::vector<std::size_t>& owner, std::size_t n_owners) {
  Vector a(j);
  for (std::size_t i = 0; i < j; ++i) {
    double s = c(i, j);
    for (std::size_t k = 0; k < i; ++k) s -= l(i, k) * a[k];
    a[i] = s / l(i, i);
  }
  for (std::size_t i = j; i-- > 0;) {
    double s = a[i];
    for (std::size_t k = i + 1; k < j; ++k) s -= l(k, i) * a[k];
    a[i] = s / l(i, i);
  }
  Vector weight(n_owners, 0.0);
  for (std::size_t i = 0; i < j; ++i) weight[owner[i]] += a[i] * a[i];
  weight[owner[j]] += 1.0;
  double largest = 0.0;
  for (double& v : weight) largest = std::max(largest, v = std::sqrt(v));
  std::vector<std::size_t> named;
  for (std::size_t o = 0; o < n_owners; ++o)
    if (weight[o] > kNamedShare * largest || o == owner[j]) named.push_back(o);
  return named;
}

}  // namespace

Result<void> require_identifiable(const ModelDesign& design, const std::optional<linalg::VectorView>& prior_weights) {
  KAVRI_TRY(const std::vector<Direction> directions, unpenalised_directions(design));
  const std::size_t m = directions.size();
  const Matrix g = unpenalised_products(design, directions, prior_weights);

  const Owners owners = column_owners(design);
  std::vector<std::size_t> owner(m);
  for (std::size_t j = 0; j < m; ++j) owner[j] = owners.label_of[directions[j].first];

  Vector norm(m);
  for (std::size_t j = 0; j < m; ++j) {
    norm[j] = std::sqrt(g(j, j));
    if (!(norm[j] > 0.0))
      return singular_system("the unpenalised part of " + owners.labels[owner[j]] +
                             " is zero at every row of positive prior weight, so neither the data nor a penalty "
                             "determines it");
  }
  Matrix c(m, m);
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b) c(a, b) = c(b, a) = g(a, b) / (norm[a] * norm[b]);

  // In-order Cholesky of the unit-diagonal Gram matrix; the pivot of
  // column j is 1 − R²_j of its regression on the columns before it.
  Matrix l(m, m);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      double s = c(j, i);
      for (std::size_t k = 0; k < i; ++k) s -= l(j, k) * l(i, k);
      l(j, i) = s / l(i, i);
    }
    double pivot = c(j, j);
    for (std::size_t k = 0; k < j; ++k) pivot -= l(j, k) * l(j, k);
    if (pivot >= kCollinearShare) {
      l(j, j) = std::sqrt(pivot);
      continue;
    }
    std::vector<std::string> named;
    for (std::size_t o : collinear_owners(l, c, j, owner, owners.labels.size())) named.push_back(owners.labels[o]);
    const std::string which = named.size() == 1
                                  ? "the unpenalised part of " + named.front() + " is collinear in itself: one of its"
                                  : "the unpenalised parts of " + joined(named) + " are collinear: one of their";
    return singular_system(which + " directions has 1 − R² below " +
                           common::format_double(kCollinearShare) +
                           " on the others, so the data cannot tell them apart and no penalty separates them; the "
                           "fit is not determined for any smoothing parameter");
  }
  return {};
}

}  // namespace kavri::design
