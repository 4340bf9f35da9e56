// When a design keeps its dense model matrix. At 10⁸ rows an n × p X of a
// few dozen columns no longer fits beside a fit's own arrays, while the
// compact form (`compact.h`) holds the same rows in a few numbers each, as
// the random-effect block form (`re_blocks.h`) does a term of many levels;
// a builder whose caller's fit runs on those forms alone then forms no
// n × p matrix and no n × k term block.
#pragma once

#include <cstdint>

#include "design/records.h"

namespace kavri::design {

// Below this many rows a design keeps the dense model matrix even when it
// has a compact form: the dense products cost little there, and small fits
// whose criterion flattens keep the results they have always had.
inline constexpr std::uint64_t kCompactMinRows = 1024;

// What the caller's fit reads of a design's rows.
enum class FitRows : std::uint8_t {
  Dense,        // rows of the model matrix, which is then always kept
  CompactOnly,  // the compact or block form alone: the model matrix may be left empty
};

// Whether a term builder forms its n × k block, or leaves it 0 × k for a
// design that keeps no model matrix.
enum class TermBlock : std::uint8_t { Formed, Omitted };

// The one rule: a design of `rows` rows keeps its dense model matrix when
// rows < kCompactMinRows, when it has no other form of its rows, or when
// the fit reads dense rows. The other forms are the compact form and, for
// a design with an "re" term, its block form `re_blocks`: the term's rows
// as each row's level and the other columns as an n × k dense part,
// written by the builder without X, whose n × q indicator block at many
// levels is the largest matrix of the fit.
constexpr bool keeps_model_matrix(std::uint64_t rows, bool has_row_form, FitRows fit) {
  return rows < kCompactMinRows || !has_row_form || fit == FitRows::Dense;
}

// A design that keeps no model matrix and has a block form holds its
// penalties in that form alone (`re_blocks->penalties`), each p × p one
// left 0 × 0: at many levels each would be as large as the covariance.
inline bool penalties_in_blocks(const ModelDesign& design) {
  return design.re_blocks && !design.penalties.empty() && design.penalties.front().rows == 0;
}

// n and p of a design, whether or not it keeps its model matrix.
inline std::uint64_t row_count(const ModelDesign& design) {
  if (design.compact) return design.compact->rows;
  if (design.re_blocks) return design.re_blocks->level.size();
  return design.model_matrix.rows;
}
inline std::uint64_t column_count(const ModelDesign& design) {
  if (design.compact) return design.compact->cols;
  if (design.re_blocks) return design.re_blocks->partition.size();
  return design.model_matrix.cols;
}

}  // namespace kavri::design
