#include "fit/distinct_rows.h"

#include <bit>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/format.h"
#include "design/compact.h"
#include "design/dense_rule.h"

namespace kavri::fit {

namespace {

// Each row's key: with a random-effect block form, its dense part's entries
// and its level, which are equal exactly where X's rows are (the indicator
// block is the level's); else X's entries where the design keeps its model
// matrix, else its place in the compact form, the position of each spline margin and the
// level of each random effect. A position is monotone in the covariate, and
// a margin's basis row is one-to-one in it (the basis holds the line), so
// two rows have equal keys where their dense rows are equal, up to ties in
// the last bit that the dense rows' own rounding makes as well.
struct RowSource {
  const linalg::Matrix* x = nullptr;
  std::vector<const double*> positions;
  std::vector<const std::uint32_t*> levels;
};

RowSource row_source(const design::ModelDesign& design) {
  RowSource out;
  if (design.re_blocks) {
    out.x = &design.re_blocks->dense_x;
    out.levels.push_back(design.re_blocks->level.data());
    return out;
  }
  if (!design.compact || design.model_matrix.rows == design.compact->rows) {
    out.x = &design.model_matrix;
    return out;
  }
  for (const design::CompactTerm& t : design.compact->terms) {
    for (const design::CompactMargin& m : t.margins) out.positions.push_back(m.position.data());
    if (t.kind == design::CompactTerm::Kind::Level) out.levels.push_back(t.level.data());
  }
  return out;
}

// The rows (and y, when given) hashed and compared by value, 0 and −0 alike
// since they compare equal; NaN never equals itself, so a row holding one
// is distinct from every other.
struct RowKey {
  const RowSource* rows;
  const linalg::VectorView* y;

  static std::size_t bits(double v) {
    return std::hash<std::uint64_t>{}(v == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(v));
  }
  std::size_t operator()(std::size_t i) const {
    std::size_t h = 0;
    if (rows->x != nullptr)
      for (std::size_t j = 0; j < rows->x->cols; ++j) h = (h * 1000003u) ^ bits((*rows->x)(i, j));
    for (const double* p : rows->positions) h = (h * 1000003u) ^ bits(p[i]);
    for (const std::uint32_t* l : rows->levels) h = (h * 1000003u) ^ std::hash<std::uint32_t>{}(l[i]);
    if (y != nullptr) h = (h * 1000003u) ^ bits((*y)[i]);
    return h;
  }
  bool operator()(std::size_t a, std::size_t b) const {
    if (rows->x != nullptr)
      for (std::size_t j = 0; j < rows->x->cols; ++j)
        if (!((*rows->x)(a, j) == (*rows->x)(b, j))) return false;
    for (const double* p : rows->positions)
      if (!(p[a] == p[b])) return false;
    for (const std::uint32_t* l : rows->levels)
      if (l[a] != l[b]) return false;
    return y == nullptr || (*y)[a] == (*y)[b];
  }
};

using RowSet = std::unordered_set<std::size_t, RowKey, RowKey>;

}  // namespace

Result<void> require_distinct_rows(const design::ModelDesign& design,
                                   const std::optional<linalg::VectorView>& prior_weights, RowDemand demand) {
  const std::uint64_t n = design::row_count(design);
  const std::uint64_t m_p = design.null_space_dim, s = demand.shape_coordinates;
  const bool residual = s > 0 || demand.residual_scale;
  const std::uint64_t needed = m_p + s + (residual ? 1 : 0);
  const RowSource rows = row_source(design);
  const RowKey key{&rows, nullptr};
  RowSet seen(16, key, key);
  for (std::size_t i = 0; i < n && seen.size() < needed; ++i)
    if (!prior_weights || (*prior_weights)[i] > 0.0) seen.insert(i);
  if (seen.size() >= needed) return {};
  const std::string parts = common::format_count(m_p) + " unpenalized coefficients" + (residual ? ", " : " and ") +
                            common::format_count(s) + " shape parameters" + (residual ? " and a residual" : "");
  return invalid_parameter("the fit needs at least " + common::format_count(needed) +
                           " distinct rows of positive weight (" + parts + "); got " +
                           common::format_count(seen.size()));
}

double mean_replicate_count(const design::ModelDesign& design, linalg::VectorView y,
                            const std::optional<linalg::VectorView>& prior_weights) {
  const std::uint64_t n = design::row_count(design);
  const RowSource rows = row_source(design);
  const RowKey key{&rows, &y};
  RowSet seen(16, key, key);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    if (!(w > 0.0)) continue;
    total += w;
    seen.insert(i);
  }
  return seen.empty() ? 1.0 : total / static_cast<double>(seen.size());
}

}  // namespace kavri::fit
