#include "fit/distinct_rows.h"

#include <bit>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

#include "common/format.h"

namespace kavri::fit {

Result<void> require_distinct_rows(const design::ModelDesign& design,
                                   const std::optional<linalg::VectorView>& prior_weights,
                                   std::uint64_t shape_coordinates) {
  const linalg::Matrix& x = design.model_matrix;
  const std::uint64_t m_p = design.null_space_dim;
  const std::uint64_t needed = m_p + shape_coordinates;
  // Rows hashed by their bits, 0 and −0 alike since they compare equal.
  const auto row_hash = [&](std::size_t i) {
    std::size_t h = 0;
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x(i, j);
      h = (h * 1000003u) ^ std::hash<std::uint64_t>{}(v == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(v));
    }
    return h;
  };
  const auto rows_equal = [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < x.cols; ++j)
      if (!(x(a, j) == x(b, j))) return false;
    return true;
  };
  std::unordered_set<std::size_t, decltype(row_hash), decltype(rows_equal)> seen(16, row_hash, rows_equal);
  for (std::size_t i = 0; i < x.rows && seen.size() <= needed; ++i)
    if (!prior_weights || (*prior_weights)[i] > 0.0) seen.insert(i);
  if (seen.size() > needed) return {};
  return invalid_parameter("the fit needs more than " + common::format_count(needed) +
                           " distinct rows of positive weight (" + common::format_count(m_p) +
                           " unpenalized coefficients and " + common::format_count(shape_coordinates) +
                           " shape parameters); got " + common::format_count(seen.size()));
}

}  // namespace kavri::fit
