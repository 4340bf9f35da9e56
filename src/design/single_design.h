// The single-smooth designs by name: "cr", "cr_stable" and "re" on column 0
// of x, as the fit drivers are asked for them.
#pragma once

#include <cstdint>
#include <string_view>

#include "design/dense_rule.h"
#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

enum class SingleDesign { Cr, CrStable, Re };

// InvalidParameter "design must be 'cr', 're', or 'cr_stable'; got {}" with
// the name as a quoted literal for any other name.
[[nodiscard]] Result<SingleDesign> single_design_named(std::string_view name);

// The design of that kind on column 0 of x (k unused for "re"). A spline
// design leaves its model matrix empty where `keeps_model_matrix` says so
// for `fit`, as does the "re" design (`build_single_re_design`).
[[nodiscard]] Result<ModelDesign> build_single_design(SingleDesign kind, linalg::MatrixView x, std::uint64_t k,
                                                      FitRows fit = FitRows::Dense);

// The name checked, then `check_data()` (the caller's checks of the data
// that must come before any design error), then the design.
template <class DataCheck>
[[nodiscard]] Result<ModelDesign> build_named_single_design(linalg::MatrixView x, std::string_view name,
                                                            std::uint64_t k, DataCheck&& check_data,
                                                            FitRows fit = FitRows::Dense) {
  KAVRI_TRY(const SingleDesign kind, single_design_named(name));
  KAVRI_TRY_VOID(check_data());
  return build_single_design(kind, x, k, fit);
}

}  // namespace kavri::design
