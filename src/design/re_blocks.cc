/*
 * Keeps a design whose columns split into a dense part and one random-effect term's indicator
 * columns in a block form, so that products need the n × k dense values and one level per row
 * instead of the n × p model matrix. re_diagonal_term picks the widest "re" term;
 * usable_diagonal_term checks the rows' levels and that every p × p penalty is diagonal on its
 * columns. re_blocks then builds the ReBlocks from a model matrix, or re_blocks_of_rows from dense
 * columns and levels already split. Each BlockSystem stands for a symmetric p × p matrix as A
 * (dense × dense), B (dense × diagonal) and d (the diagonal part's diagonal). The products below
 * treat row i's level as the one indicator that is 1 in that row, and kNoLevel as none.
 */
#include "design/re_blocks.h"

#include <cmath>
#include <limits>
#include <span>

#include "design/records.h"
#include "linalg/products.h"

namespace kavri::design {

namespace {

// S has no entry off its diagonal in the rows of [start, end).
bool diagonal_on(const linalg::Matrix& s, ColumnRange r) {
  // Whole rows are scanned across every column, so a term column coupled to any other column,
  // inside the range or not, fails.
  for (std::uint64_t i = r.start; i < r.end; ++i) {
    const double* row = s.row(i);
    for (std::size_t j = 0; j < s.cols; ++j)
      if (j != i && row[j] != 0.0) return false;
  }
  return true;
}

// The diagonal part's term of a design of n rows whose rows' levels in it
// are `level`, when the block form can stand: its levels index within the
// term, and every penalty is diagonal on its columns.
std::optional<ReDiagonalTerm> usable_diagonal_term(const ModelDesign& design, std::uint64_t n, std::uint64_t p,
                                                   std::span<const std::uint32_t> level) {
  const std::optional<ReDiagonalTerm> widest = re_diagonal_term(design.predictor, p);
  if (!widest) return std::nullopt;
  // An empty range or one reaching past p leaves no block form.
  if (widest->end <= widest->start || widest->end > p) return std::nullopt;
  const std::uint64_t q = widest->end - widest->start;
  // Levels are held as uint32 with kNoLevel marking a row that has none, so the level count must
  // fit; there must be one level entry per row.
  if (q > std::numeric_limits<std::uint32_t>::max() || level.size() != n) return std::nullopt;
  for (const std::uint32_t l : level)
    if (l != linalg::kNoLevel && l >= q) return std::nullopt;
  for (const linalg::Matrix& s : design.penalties)
    if (s.rows > 0 && !diagonal_on(s, {widest->start, widest->end})) return std::nullopt;
  return widest;
}

// The design's penalties are held p × p, not in its block form alone (whose
// p × p ones are 0 × 0, as `penalties_in_blocks` reads them once the block
// form is attached).
bool dense_penalties(const ModelDesign& design) {
  // With no penalties, either reading gives the same empty list.
  return design.penalties.empty() || design.penalties.front().rows > 0;
}

ReBlocks blocks_of(const ModelDesign& design, const ReDiagonalTerm& term, std::uint64_t p) {
  ReBlocks out{re_partition(p, term.start, term.end), {}, {}, {}};
  // When the penalties are held only in block form there is nothing to convert; re_blocks_of_rows
  // supplies them.
  if (dense_penalties(design))
    for (const linalg::Matrix& s : design.penalties)
      out.penalties.push_back(linalg::block_system_of(s, out.partition));
  return out;
}

}  // namespace

std::optional<ReDiagonalTerm> re_diagonal_term(const Predictor& predictor, std::uint64_t p) {
  // A lone "re" design is [1 | indicators]: column 0 is the dense part and columns [1, p) the
  // diagonal part.
  if (predictor.is<RePredictor>()) return ReDiagonalTerm{0, 1, p};
  if (!predictor.is<AdditivePredictor>()) return std::nullopt;
  const AdditivePredictor& additive = predictor.as<AdditivePredictor>();
  std::optional<ReDiagonalTerm> widest;
  // Bounded by both lists, so stored lists of unequal length read nothing past either. The strict
  // > keeps the first of equally wide terms; for example, ranges [1, 4) and [4, 9) give the
  // second, of width 5.
  for (std::size_t t = 0; t < additive.term_predictors.size() && t < additive.term_col_ranges.size(); ++t) {
    if (!additive.term_predictors[t].is<RePredictor>()) continue;
    const ColumnRange r = additive.term_col_ranges[t];
    if (!widest || r.end - r.start > widest->end - widest->start) widest = ReDiagonalTerm{t, r.start, r.end};
  }
  return widest;
}

std::optional<ReBlocks> re_blocks(const ModelDesign& design, const TermRowLevels& row_levels) {
  const linalg::Matrix& x = design.model_matrix;
  const std::uint64_t n = x.rows, p = x.cols;
  const std::optional<ReDiagonalTerm> widest = re_diagonal_term(design.predictor, p);
  // row_levels is indexed by term, so a widest term without an entry has no block form.
  if (!widest || widest->term >= row_levels.size()) return std::nullopt;
  const std::vector<std::uint32_t>& level = row_levels[widest->term];
  if (!usable_diagonal_term(design, n, p, level)) return std::nullopt;

  ReBlocks out = blocks_of(design, *widest, p);
  out.level = level;
  const std::vector<std::uint64_t>& dense = out.partition.dense;
  // dense_x holds the dense columns in partition order; with dense {0}, only the intercept column
  // is copied.
  out.dense_x = linalg::Matrix(n, dense.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.row(i);
    for (std::size_t a = 0; a < dense.size(); ++a) out.dense_x(i, a) = row[dense[a]];
  }
  return out;
}

std::optional<ReBlocks> re_blocks_of_rows(const ModelDesign& design, linalg::Matrix dense_x,
                                          std::vector<std::uint32_t> level,
                                          std::vector<linalg::BlockSystem> penalties) {
  const std::uint64_t n = level.size();
  // p: the dense part and the diagonal part's levels.
  std::uint64_t p = dense_x.cols;
  // With no model matrix, p is rebuilt: 1 + L for an "re" predictor, whose dense_x is the
  // intercept column; for an additive one, the widest term's width is found with p unbounded and
  // then added.
  if (design.predictor.is<RePredictor>()) {
    p += design.predictor.as<RePredictor>().levels.size();
  } else if (const std::optional<ReDiagonalTerm> term = re_diagonal_term(design.predictor, UINT64_MAX)) {
    p += term->end - term->start;
  }
  const std::optional<ReDiagonalTerm> widest = usable_diagonal_term(design, n, p, level);
  // dense_x must hold exactly the columns outside the diagonal part, with one row per level entry.
  if (!widest || dense_x.rows != n || dense_x.cols != p - (widest->end - widest->start)) return std::nullopt;
  ReBlocks out = blocks_of(design, *widest, p);
  // Penalties held 0 × 0 in the design are taken from `penalties`, one per design penalty;
  // otherwise the ones converted by blocks_of stand and `penalties` is dropped.
  if (!dense_penalties(design)) {
    if (penalties.size() != design.penalties.size()) return std::nullopt;
    out.penalties = std::move(penalties);
  }
  out.dense_x = std::move(dense_x);
  out.level = std::move(level);
  return out;
}

linalg::BlockPartition re_partition(std::uint64_t p, std::uint64_t start, std::uint64_t end) {
  std::vector<std::uint64_t> diagonal;
  diagonal.reserve(end - start);
  // The diagonal columns are listed ascending from start.
  for (std::uint64_t c = start; c < end; ++c) diagonal.push_back(c);
  return linalg::block_partition(p, std::move(diagonal));
}

linalg::BlockSystem zero_block_system(const linalg::BlockPartition& partition) {
  const std::size_t k = partition.dense.size(), q = partition.diagonal.size();
  // The zero system is A k × k, B k × q and d of length q, where k and q are the sizes of the
  // dense and diagonal parts.
  return {linalg::Matrix(k, k), linalg::Matrix(k, q), linalg::Vector(q, 0.0)};
}

double block_entry(const linalg::BlockPartition& partition, const linalg::BlockSystem& m, std::uint64_t a,
                   std::uint64_t b) {
  // position gives a column's index within its own part.
  const std::uint64_t pa = partition.position[a], pb = partition.position[b];
  const bool da = partition.is_diagonal[a] != 0, db = partition.is_diagonal[b] != 0;
  if (!da && !db) return m.a(pa, pb);
  if (!da) return m.b(pa, pb);
  // Symmetry: with dense {0} and diagonal {1, 2, 3}, entry (2, 0) reads b(0, 1), the same as entry
  // (0, 2).
  if (!db) return m.b(pb, pa);
  // Two distinct diagonal columns never couple.
  return a == b ? m.d[pa] : 0.0;
}

std::vector<bool> block_support(const linalg::BlockPartition& partition, const linalg::BlockSystem& m) {
  const std::size_t k = partition.dense.size(), q = partition.diagonal.size();
  // rows[c] tells whether row c of the full matrix, equal to column c by symmetry, has any
  // nonzero.
  std::vector<bool> rows(partition.size(), false);
  for (std::size_t a = 0; a < k; ++a) {
    bool any = false;
    for (std::size_t b = 0; b < k && !any; ++b) any = m.a(a, b) != 0.0;
    for (std::size_t l = 0; l < q && !any; ++l) any = m.b(a, l) != 0.0;
    rows[partition.dense[a]] = any;
  }
  for (std::size_t l = 0; l < q; ++l) {
    // A diagonal column's row holds only d[l] and B's column l.
    bool any = m.d[l] != 0.0;
    for (std::size_t a = 0; a < k && !any; ++a) any = m.b(a, l) != 0.0;
    rows[partition.diagonal[l]] = any;
  }
  return rows;
}

linalg::BlockSystem block_total_penalty(const ReBlocks& blocks, linalg::VectorView rho) {
  const std::size_t k = blocks.partition.dense.size(), q = blocks.partition.diagonal.size();
  linalg::BlockSystem s{linalg::Matrix(k, k), linalg::Matrix(k, q), linalg::Vector(q, 0.0)};
  // S = Σ_j exp(ρ_j)·S_j, so rho needs an entry for each penalty.
  for (std::size_t j = 0; j < blocks.penalties.size(); ++j) linalg::add_scaled(s, blocks.penalties[j], std::exp(rho[j]));
  return s;
}

linalg::BlockSystem re_weighted_gram(const ReBlocks& blocks, linalg::VectorView w) {
  const std::size_t n = blocks.dense_x.rows, k = blocks.dense_x.cols, q = blocks.partition.diagonal.size();
  linalg::BlockSystem h{linalg::weighted_gram(blocks.dense_x, w), linalg::Matrix(k, q), linalg::Vector(q, 0.0)};
  // An indicator row has at most one 1, so X'WX on the diagonal part is diagonal. d[l] sums the
  // weights of rows at level l and B(a, l) their weighted dense values; rows with no level reach A
  // only.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t l = blocks.level[i];
    if (l == linalg::kNoLevel) continue;
    const double wi = w[i];
    h.d[l] += wi;
    const double* xi = blocks.dense_x.row(i);
    for (std::size_t a = 0; a < k; ++a) h.b(a, l) += wi * xi[a];
  }
  return h;
}

linalg::Vector re_transpose_times(const ReBlocks& blocks, linalg::VectorView v) {
  const linalg::BlockPartition& part = blocks.partition;
  const std::size_t n = blocks.dense_x.rows, k = blocks.dense_x.cols, q = part.diagonal.size();
  linalg::Vector dense(k, 0.0), diagonal(q, 0.0);
  // The sums of X'v are gathered in the two parts, then scattered back to column order.
  for (std::size_t i = 0; i < n; ++i) {
    const double vi = v[i];
    const double* xi = blocks.dense_x.row(i);
    for (std::size_t a = 0; a < k; ++a) dense[a] += xi[a] * vi;
    if (blocks.level[i] != linalg::kNoLevel) diagonal[blocks.level[i]] += vi;
  }
  linalg::Vector out(part.size());
  for (std::size_t a = 0; a < k; ++a) out[part.dense[a]] = dense[a];
  for (std::size_t l = 0; l < q; ++l) out[part.diagonal[l]] = diagonal[l];
  return out;
}

linalg::Vector re_times(const ReBlocks& blocks, linalg::VectorView beta) {
  const linalg::BlockPartition& part = blocks.partition;
  const std::size_t n = blocks.dense_x.rows, k = blocks.dense_x.cols;
  linalg::Vector bd(k);
  // β's dense entries are gathered once, in partition order, to match dense_x's columns.
  for (std::size_t a = 0; a < k; ++a) bd[a] = beta[part.dense[a]];
  linalg::Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = blocks.dense_x.row(i);
    double e = 0.0;
    for (std::size_t a = 0; a < k; ++a) e += xi[a] * bd[a];
    // The row's indicator adds the β of its level's column.
    if (blocks.level[i] != linalg::kNoLevel) e += beta[part.diagonal[blocks.level[i]]];
    eta[i] = e;
  }
  return eta;
}

linalg::Vector re_row_quadratic_forms(const ReBlocks& blocks, const linalg::Matrix& v) {
  const linalg::BlockPartition& part = blocks.partition;
  const std::size_t n = blocks.dense_x.rows, k = blocks.dense_x.cols;
  // Only V's dense block is copied; cross and diagonal entries are read from v directly, v being p
  // × p in column order.
  linalg::Matrix vaa(k, k);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) vaa(a, b) = v(part.dense[a], part.dense[b]);
  linalg::Vector out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = blocks.dense_x.row(i);
    double f = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
      double s = 0.0;
      for (std::size_t b = 0; b < k; ++b) s += vaa(a, b) * xi[b];
      f += xi[a] * s;
    }
    if (blocks.level[i] != linalg::kNoLevel) {
      const std::uint64_t c = part.diagonal[blocks.level[i]];
      double cross = 0.0;
      for (std::size_t a = 0; a < k; ++a) cross += xi[a] * v(part.dense[a], c);
      // With x_i = (dense values, 1 at column c), x'Vx = dense form + 2·Σ_a x_a·V(a, c) + V(c, c),
      // where the factor 2 takes V as symmetric. For example, an intercept row at level column c
      // gives V(0,0) + 2·V(0,c) + V(c,c).
      f += 2.0 * cross + v(c, c);
    }
    out[i] = f;
  }
  return out;
}

}  // namespace kavri::design
