// When a design keeps its dense model matrix. At 10⁸ rows an n × p X of a
// few dozen columns no longer fits beside a fit's own arrays, while the
// compact form (`compact.h`) holds the same rows in a few numbers each; a
// builder whose caller's fit runs on the compact form alone then forms no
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
  CompactOnly,  // the compact form alone: the model matrix may be left empty
};

// Whether a term builder forms its n × k block, or leaves it 0 × k for a
// design that keeps no model matrix.
enum class TermBlock : std::uint8_t { Formed, Omitted };

// The one rule: a design of `rows` rows keeps its dense model matrix when
// rows < kCompactMinRows, when it has no compact form, or when the fit
// reads dense rows. A design with an "re" term is built as one without a
// compact form for now: its block form `re_blocks` is read off the dense X.
constexpr bool keeps_model_matrix(std::uint64_t rows, bool has_compact_form, FitRows fit) {
  return rows < kCompactMinRows || !has_compact_form || fit == FitRows::Dense;
}

// n and p of a design, whether or not it keeps its model matrix.
inline std::uint64_t row_count(const ModelDesign& design) {
  return design.compact ? design.compact->rows : design.model_matrix.rows;
}
inline std::uint64_t column_count(const ModelDesign& design) {
  return design.compact ? design.compact->cols : design.model_matrix.cols;
}

}  // namespace kavri::design
