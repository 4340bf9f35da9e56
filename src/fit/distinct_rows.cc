#include "fit/distinct_rows.h"

#include <bit>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

#include "common/format.h"

namespace kavri::fit {

namespace {

// The rows of X (and of y, when given) hashed and compared by value, 0 and
// −0 alike since they compare equal; NaN never equals itself, so a row
// holding one is distinct from every other.
struct RowKey {
  const linalg::Matrix* x;
  const linalg::VectorView* y;

  static std::size_t bits(double v) {
    return std::hash<std::uint64_t>{}(v == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(v));
  }
  std::size_t operator()(std::size_t i) const {
    std::size_t h = 0;
    for (std::size_t j = 0; j < x->cols; ++j) h = (h * 1000003u) ^ bits((*x)(i, j));
    if (y != nullptr) h = (h * 1000003u) ^ bits((*y)[i]);
    return h;
  }
  bool operator()(std::size_t a, std::size_t b) const {
    for (std::size_t j = 0; j < x->cols; ++j)
      if (!((*x)(a, j) == (*x)(b, j))) return false;
    return y == nullptr || (*y)[a] == (*y)[b];
  }
};

using RowSet = std::unordered_set<std::size_t, RowKey, RowKey>;

}  // namespace

Result<void> require_distinct_rows(const design::ModelDesign& design,
                                   const std::optional<linalg::VectorView>& prior_weights, RowDemand demand) {
  const linalg::Matrix& x = design.model_matrix;
  const std::uint64_t m_p = design.null_space_dim, s = demand.shape_coordinates;
  const bool residual = s > 0 || demand.residual_scale;
  const std::uint64_t needed = m_p + s + (residual ? 1 : 0);
  const RowKey key{&x, nullptr};
  RowSet seen(16, key, key);
  for (std::size_t i = 0; i < x.rows && seen.size() < needed; ++i)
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
  const linalg::Matrix& x = design.model_matrix;
  const RowKey key{&x, &y};
  RowSet seen(16, key, key);
  double total = 0.0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    if (!(w > 0.0)) continue;
    total += w;
    seen.insert(i);
  }
  return seen.empty() ? 1.0 : total / static_cast<double>(seen.size());
}

}  // namespace kavri::fit
