#include "design/additive.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/quote.h"
#include "design/compact.h"
#include "design/cr.h"
#include "design/dense_rule.h"
#include "design/penalty.h"
#include "design/re.h"
#include "design/sizes.h"
#include "design/tensor.h"
#include "linalg/lapack.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::MatrixView;

// What one term contributes before the blocks are laid side by side.
struct BuiltTerm {
  std::uint64_t width = 0;  // w, its columns, written into the model matrix in place
  std::vector<Matrix> penalties;  // w × w each, in smoothing-parameter order
  Predictor predictor;
  std::vector<CompactMargin> margins;  // a spline's or a tensor's, as its builder located the rows
  // A random effect's penalty, the w × w identity, is formed only where a
  // matrix holds it (`own_penalties`): not as the block form's diagonal.
  bool identity_penalty = false;
};

// The term's compact rows, placed at model-matrix column `start`; absent
// when the term has none. A spline or tensor takes over its built margins.
std::optional<CompactTerm> compact_term(const TermSpec& spec, BuiltTerm& t, MatrixView x, std::uint64_t start) {
  const Predictor& predictor = t.predictor;
  if (spec.is<TermSpec::Cr>()) {
    const CrPredictor& p = predictor.as<CrPredictor>();
    return compact_spline_term(std::move(t.margins[0]), p.knots, p.centring, start);
  }
  if (spec.is<TermSpec::CrStable>()) {
    const CrStablePredictor& p = predictor.as<CrStablePredictor>();
    return compact_spline_term(std::move(t.margins[0]), p.knots, linalg::multiply(p.centring, p.reparam_v), start);
  }
  if (const auto* re = std::get_if<TermSpec::Re>(&spec.payload))
    return compact_level_term(x, re->col, predictor.as<RePredictor>().levels, start);
  const TensorPredictor& p = predictor.as<TensorPredictor>();
  return compact_tensor_term(std::move(t.margins[0]), std::move(t.margins[1]), p.knots_a, p.knots_b, p.centring,
                             start);
}

// Whether the design will have a compact form that can stand for its
// model matrix without random effects: every term a spline or tensor and
// the tables small enough.
bool compact_form_without_levels(std::span<const TermSpec> terms) {
  std::vector<std::uint64_t> dims{1};
  for (const TermSpec& term : terms) {
    if (const auto* cr = std::get_if<TermSpec::Cr>(&term.payload)) {
      dims.push_back(spline_local_dim(cr->k));
    } else if (const auto* st = std::get_if<TermSpec::CrStable>(&term.payload)) {
      dims.push_back(spline_local_dim(st->k));
    } else if (const auto* te = std::get_if<TermSpec::Te>(&term.payload)) {
      dims.push_back(tensor_local_dim(te->k_a, te->k_b));
    } else {
      return false;
    }
  }
  return compact_tables_fit(dims);
}

std::vector<std::uint64_t> columns_of(const TermSpec& term) {
  if (const auto* te = std::get_if<TermSpec::Te>(&term.payload)) return {te->col_a, te->col_b};
  if (const auto* cr = std::get_if<TermSpec::Cr>(&term.payload)) return {cr->col};
  if (const auto* st = std::get_if<TermSpec::CrStable>(&term.payload)) return {st->col};
  return {term.as<TermSpec::Re>().col};
}

std::string count(std::uint64_t v) { return common::format_count(v); }

}  // namespace

// Built by appending: GCC 12 at -O3 misreads chained `"(" + std::string`
// as an overlapping copy (-Wrestrict).
std::string term_text(const TermSpec& term) {
  std::string cols;
  const char* basis = "re";
  if (const auto* te = std::get_if<TermSpec::Te>(&term.payload)) {
    cols.append("(").append(count(te->col_a)).append(", ").append(count(te->col_b)).append(")");
    basis = "te";
  } else if (const auto* cr = std::get_if<TermSpec::Cr>(&term.payload)) {
    cols = count(cr->col);
    basis = "cr";
  } else if (const auto* st = std::get_if<TermSpec::CrStable>(&term.payload)) {
    cols = count(st->col);
    basis = "cr_stable";
  } else {
    cols = count(term.as<TermSpec::Re>().col);
  }
  std::string out = "(";
  out.append(cols).append(", ").append(common::quoted_literal(basis)).append(")");
  return out;
}

namespace {

// Every spline and tensor term leaves the centred linear trend of each of
// its columns unpenalised. Two such terms on a common column hold that trend
// twice: their difference moves neither the fitted values nor any penalty,
// so X'WX + S_λ is singular for every λ. A random effect's penalty is full
// rank, so it may share a column with anything. A tensor term that repeats
// one column is singular by itself; its builder refuses it with the reason.
Result<void> require_unshared_columns(std::span<const TermSpec> terms,
                                      const std::vector<std::vector<std::uint64_t>>& cols_used) {
  const auto same_columns = [](const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    return a == b || (a.size() == 2 && b.size() == 2 && a[0] == b[1] && a[1] == b[0]);
  };
  std::map<std::uint64_t, std::size_t> first_reader;  // column → first term that reads it
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const TermSpec& b = terms[j];
    if (b.is<TermSpec::Re>()) continue;
    if (const auto* te = std::get_if<TermSpec::Te>(&b.payload); te != nullptr && te->col_a == te->col_b) continue;
    for (std::uint64_t c : cols_used[j]) {
      const auto earlier = first_reader.find(c);
      if (earlier == first_reader.end()) continue;
      const std::size_t i = earlier->second;
      const TermSpec& a = terms[i];
      std::string advice = "drop one of them";
      if (a.is<TermSpec::Te>() != b.is<TermSpec::Te>())
        advice = "use " + term_text(a.is<TermSpec::Te>() ? a : b) + " alone, which smooths column " + count(c) +
                 " too";
      else if (same_columns(cols_used[i], cols_used[j]))
        advice = "drop the duplicate";
      return invalid_parameter("Additive terms " + count(i) + " " + term_text(a) + " and " + count(j) + " " +
                               term_text(b) + " share column " + count(c) +
                               ": both leave its linear trend unpenalised, so the model cannot be identified; " +
                               advice);
    }
    for (std::uint64_t c : cols_used[j]) first_reader.emplace(c, j);
  }
  return {};
}

// Each term without its block: the model matrix, when kept, is written
// from the terms' knots and margins directly (`place_term_columns`).
struct TermBuilder {
  MatrixView x;
  static constexpr TermBlock block = TermBlock::Omitted;

  Result<BuiltTerm> operator()(const TermSpec::Cr& t) const {
    KAVRI_TRY(CrTerm term, build_cr_term(x, t.col, t.k, block));
    std::vector<Matrix> penalties;
    penalties.push_back(std::move(term.penalty));
    std::vector<CompactMargin> margins;
    margins.push_back(std::move(term.margin));
    return BuiltTerm{term.basis.cols, std::move(penalties),
                     Predictor{CrPredictor{.knots = std::move(term.knots), .centring = std::move(term.centring)}},
                     std::move(margins)};
  }
  Result<BuiltTerm> operator()(const TermSpec::CrStable& t) const {
    KAVRI_TRY(CrStableTerm term, build_cr_stable_term(x, t.col, t.k, block));
    std::vector<Matrix> penalties;
    penalties.push_back(std::move(term.penalty));
    std::vector<CompactMargin> margins;
    margins.push_back(std::move(term.margin));
    return BuiltTerm{term.basis.cols, std::move(penalties),
                     Predictor{CrStablePredictor{.knots = std::move(term.knots),
                                                 .centring = std::move(term.centring),
                                                 .reparam_v = std::move(term.reparam_v)}},
                     std::move(margins)};
  }
  Result<BuiltTerm> operator()(const TermSpec::Re& t) const {
    KAVRI_TRY(std::vector<double> levels, re_levels(x, t.col));
    return BuiltTerm{levels.size(), {}, Predictor{RePredictor{.levels = std::move(levels)}}, {}, true};
  }
  Result<BuiltTerm> operator()(const TermSpec::Te& t) const {
    KAVRI_TRY(TensorTerm term, build_tensor_term(x, t.col_a, t.col_b, t.k_a, t.k_b, block));
    std::vector<Matrix> penalties;
    for (Matrix& p : term.penalties) penalties.push_back(std::move(p));
    std::vector<CompactMargin> margins;
    for (CompactMargin& m : term.margins) margins.push_back(std::move(m));
    return BuiltTerm{term.basis.cols, std::move(penalties), Predictor{std::move(term.predictor)},
                     std::move(margins)};
  }
};

// The rank of the sum of a term's penalties. Terms occupy disjoint blocks,
// so the rank of the sum over the design is the sum of these; a
// single-penalty term keeps its penalty's own rank.
Result<std::uint64_t> term_rank(const std::vector<Matrix>& penalties, std::uint64_t own_rank) {
  if (penalties.size() == 1) return own_rank;
  const Matrix sum = total_penalty(penalties, linalg::Vector(penalties.size(), 0.0));
  KAVRI_TRY(const PenaltySummary summary, penalty_rank_and_log_pdet(sum));
  return summary.rank;
}

// Writes a term's columns into `out` (x's rows) from column `start`: a
// random effect's indicators, each row's level kept in `row_level` for the
// block form, a spline's or tensor's rows from its knots and margins. The
// random effect that is the block form's diagonal part (`levels_only`)
// keeps its levels alone, its indicator columns being no part of `out`.
void place_term_columns(const TermSpec& spec, const BuiltTerm& t, MatrixView x, std::uint64_t start, Matrix& out,
                        std::vector<std::uint32_t>& row_level, bool levels_only) {
  const std::size_t n = x.rows;
  if (const auto* cr = std::get_if<TermSpec::Cr>(&spec.payload)) {
    write_cr_rows(x, cr->col, t.predictor.as<CrPredictor>(), t.margins[0], out, start);
  } else if (const auto* st = std::get_if<TermSpec::CrStable>(&spec.payload)) {
    write_cr_stable_rows(x, st->col, t.predictor.as<CrStablePredictor>(), t.margins[0], out, start);
  } else if (spec.is<TermSpec::Te>()) {
    write_tensor_rows(x, t.predictor.as<TensorPredictor>(), t.margins[0], t.margins[1], out, start);
  } else {
    const TermSpec::Re& re = spec.as<TermSpec::Re>();
    const std::vector<double>& levels = t.predictor.as<RePredictor>().levels;
    const bool indexed = levels.size() < linalg::kNoLevel;
    if (indexed) row_level.assign(n, linalg::kNoLevel);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t l = re_level_index(levels, x(i, re.col));
      if (l >= levels.size()) continue;
      if (!levels_only) out(i, start + l) = 1.0;
      if (indexed) row_level[i] = static_cast<std::uint32_t>(l);
    }
  }
}

// The "re" term of most levels, the first of those tied: the block form's
// diagonal part, as `re_diagonal_term` reads it off the predictor.
std::optional<std::size_t> widest_re_term(std::span<const TermSpec> terms, const std::vector<BuiltTerm>& built) {
  std::optional<std::size_t> widest;
  for (std::size_t t = 0; t < terms.size(); ++t)
    if (terms[t].is<TermSpec::Re>() && (!widest || built[t].width > built[*widest].width)) widest = t;
  return widest;
}

// The design's penalties with their ranks and log pseudo-determinants.
struct PenaltyLists {
  std::vector<Matrix> penalties;
  std::vector<std::uint64_t> ranks;
  std::vector<double> log_pdets;
};

// A term's own w × w penalties.
const std::vector<Matrix>& own_penalties(BuiltTerm& t) {
  if (t.identity_penalty && t.penalties.empty()) t.penalties.push_back(Matrix::identity(t.width));
  return t.penalties;
}

// Appends a term's penalties, embedded at column `start` of a q × q
// matrix; returns the rank of the term's penalty sum.
Result<std::uint64_t> add_term_penalties(BuiltTerm& t, std::uint64_t start, std::uint64_t q, PenaltyLists& out) {
  const std::vector<Matrix>& own = own_penalties(t);
  std::uint64_t own_rank = 0;
  for (const Matrix& p : own) {
    // The embedding adds only zero eigenvalues: the term's own block
    // has the same rank and log pseudo-determinant at its size.
    Matrix embedded = embed_penalty(p, start, q);
    KAVRI_TRY(const PenaltySummary summary, penalty_rank_and_log_pdet(p));
    out.penalties.push_back(std::move(embedded));
    out.ranks.push_back(summary.rank);
    out.log_pdets.push_back(summary.log_pdet);
    own_rank = summary.rank;
  }
  return term_rank(own, own_rank);
}

// Appends a term's penalties in the block form of `partition`, the p × p
// ones left 0 × 0 (`penalties_in_blocks`): the diagonal part's identity as
// the d of ones, rank w and ln pdet 0 as its diagonal eigenvalues give
// them; any other term's block in A at its dense columns, ranked as
// `add_term_penalties` ranks it.
Result<std::uint64_t> add_block_penalties(BuiltTerm& t, std::uint64_t start, const linalg::BlockPartition& partition,
                                          bool diagonal, PenaltyLists& out,
                                          std::vector<linalg::BlockSystem>& blocks) {
  if (diagonal) {
    linalg::BlockSystem s = zero_block_system(partition);
    for (double& d : s.d) d = 1.0;
    blocks.push_back(std::move(s));
    out.penalties.emplace_back();
    out.ranks.push_back(t.width);
    out.log_pdets.push_back(0.0);
    return t.width;
  }
  const std::vector<Matrix>& own = own_penalties(t);
  std::uint64_t own_rank = 0;
  for (const Matrix& p : own) {
    KAVRI_TRY(const PenaltySummary summary, penalty_rank_and_log_pdet(p));
    linalg::BlockSystem s = zero_block_system(partition);
    for (std::size_t a = 0; a < p.rows; ++a)
      for (std::size_t b = 0; b < p.cols; ++b)
        s.a(partition.position[start + a], partition.position[start + b]) = p(a, b);
    blocks.push_back(std::move(s));
    out.penalties.emplace_back();
    out.ranks.push_back(summary.rank);
    out.log_pdets.push_back(summary.log_pdet);
    own_rank = summary.rank;
  }
  return term_rank(own, own_rank);
}

// The n × q design from the built terms: the model matrix (unless it is
// not kept, when the terms' blocks were omitted), the embedded penalties,
// the predictor, when every term has one, the compact form, and with an
// "re" term the block form, whose dense part and penalties are then
// written here in place of the model matrix and the embedded penalties.
Result<ModelDesign> assemble_additive_design(MatrixView x, std::span<const TermSpec> terms,
                                             std::vector<BuiltTerm>& built,
                                             std::vector<std::vector<std::uint64_t>> cols_used, std::uint64_t q,
                                             bool keep_rows) {
  const std::uint64_t n = x.rows;
  Matrix model_matrix = keep_rows ? Matrix(n, q) : Matrix();
  const std::optional<std::size_t> diagonal_term = widest_re_term(terms, built);
  const std::uint64_t diagonal_width = diagonal_term ? built[*diagonal_term].width : 0;
  Matrix dense_rows = !keep_rows && diagonal_term ? Matrix(n, q - diagonal_width) : Matrix();
  Matrix& rows = keep_rows ? model_matrix : dense_rows;
  // Without X, the penalties too are held in the block form alone.
  const bool in_blocks = !keep_rows && diagonal_term;
  std::uint64_t diagonal_start = 1;
  for (std::size_t term = 0; in_blocks && term < *diagonal_term; ++term) diagonal_start += built[term].width;
  const linalg::BlockPartition partition =
      in_blocks ? re_partition(q, diagonal_start, diagonal_start + diagonal_width) : linalg::BlockPartition{};
  std::vector<linalg::BlockSystem> block_penalties;
  for (std::size_t i = 0; i < rows.rows; ++i) rows(i, 0) = 1.0;
  PenaltyLists lists;
  std::vector<ColumnRange> ranges;
  std::vector<Predictor> term_predictors;
  std::uint64_t ranked = 0;
  std::uint64_t start = 1;
  std::vector<CompactTerm> compact_terms;
  compact_terms.push_back(compact_intercept());
  bool compact = true;
  TermRowLevels row_levels(built.size());
  for (std::size_t term = 0; term < built.size(); ++term) {
    BuiltTerm& t = built[term];
    const std::uint64_t w = t.width;
    if (rows.rows == n) {
      // Columns after the diagonal part sit q_re to the left in the dense part.
      const bool after_diagonal = !keep_rows && diagonal_term && term > *diagonal_term;
      const bool levels_only = !keep_rows && diagonal_term == term;
      place_term_columns(terms[term], t, x, after_diagonal ? start - diagonal_width : start, rows, row_levels[term],
                         levels_only);
    }
    ranges.push_back({start, start + w});
    KAVRI_TRY(const std::uint64_t rank,
              in_blocks ? add_block_penalties(t, start, partition, term == *diagonal_term, lists, block_penalties)
                        : add_term_penalties(t, start, q, lists));
    ranked += rank;
    if (compact) {
      std::optional<CompactTerm> c = compact_term(terms[term], t, x, start);
      if (c) compact_terms.push_back(std::move(*c));
      else compact = false;
    }
    term_predictors.push_back(std::move(t.predictor));
    start += w;
  }

  ModelDesign design{
      .penalties = std::move(lists.penalties),
      .penalty_ranks = std::move(lists.ranks),
      .penalty_log_pdets = std::move(lists.log_pdets),
      .model_matrix = std::move(model_matrix),
      .null_space_dim = ranked <= q ? q - ranked : 0,
      .predictor = Predictor{AdditivePredictor{.term_predictors = std::move(term_predictors),
                                               .cols_used = std::move(cols_used),
                                               .term_col_ranges = std::move(ranges)}},
      .compact = compact ? compact_design(n, q, std::move(compact_terms)) : std::nullopt,
  };
  if (keep_rows) {
    design.re_blocks = re_blocks(design, row_levels);
  } else if (diagonal_term) {
    design.re_blocks = re_blocks_of_rows(design, std::move(dense_rows), std::move(row_levels[*diagonal_term]),
                                         std::move(block_penalties));
  }
  assert(keep_rows || (diagonal_term ? design.re_blocks.has_value() : design.compact.has_value()));
  return design;
}

}  // namespace

Result<ModelDesign> build_additive_design(MatrixView x, std::span<const TermSpec> terms, FitRows fit) {
  if (terms.empty()) return invalid_parameter("Additive design needs at least one term");
  const std::uint64_t n = x.rows, d = x.cols;
  std::vector<std::vector<std::uint64_t>> cols_used;
  cols_used.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    cols_used.push_back(columns_of(terms[i]));
    for (std::uint64_t c : cols_used.back())
      if (c >= d)
        return invalid_parameter("Additive term " + count(i) + " reads column " + count(c) + " but x has only " +
                                 count(d) + " columns");
  }
  KAVRI_TRY_VOID(require_unshared_columns(terms, cols_used));

  const bool has_re = std::any_of(terms.begin(), terms.end(), [](const TermSpec& t) { return t.is<TermSpec::Re>(); });
  const bool keep_rows = keeps_model_matrix(n, compact_form_without_levels(terms) || has_re, fit);
  std::vector<BuiltTerm> built;
  built.reserve(terms.size());
  std::uint64_t q = 1;
  for (const TermSpec& term : terms) {
    KAVRI_TRY(BuiltTerm t, std::visit(TermBuilder{x}, term.payload));
    // Checked at every step, so q stays below twice kMaxMatrixDimension and
    // the sum cannot wrap.
    q += t.width;
    KAVRI_TRY_VOID(require_matrix_fits("Additive design", n, q));
    KAVRI_TRY_VOID(require_matrix_fits("Additive design", q, q));
    built.push_back(std::move(t));
  }

  // The model matrix and each embedded penalty are the largest matrices here.
  return naming_allocation_failure("Additive design", largest_shape({{n, q}, {q, q}}), [&]() -> Result<ModelDesign> {
    return assemble_additive_design(x, terms, built, std::move(cols_used), q, keep_rows);
  });
}

}  // namespace kavri::design
