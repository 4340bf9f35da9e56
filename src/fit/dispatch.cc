/*
 * Turns a family name into a fitted model. `fit_by_family_name` looks the name up in one table and
 * sends "ocat" straight to its own fit. For any other family it derives the start options with
 * their defaults and data-free checks, builds the single-smooth design, then visits the start
 * variant to reach the plain, quantile or shape-aware driver. `fit_additive` accepts only plain
 * families, checks the data, builds the additive design and goes through the same plain visit. The
 * first failure at any step is returned and later steps do not run.
 */
#include "fit/dispatch.h"

#include <string>
#include <utility>
#include <variant>

#include "common/format.h"
#include "common/quote.h"
#include "design/additive.h"
#include "design/single_design.h"
#include "family/elf.h"
#include "family/negbin.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "fit/ocat_driver.h"
#include "fit/plain_driver.h"
#include "fit/quantile.h"
#include "fit/shape_driver.h"

namespace kavri::fit {
namespace {

// One accepted spelling and the family it selects; several entries share an id where a family has
// aliases.
struct FamilyName {
  std::string_view name;
  FamilyId id;
};

// Every name the entries accept; an alias follows its family's first name.
constexpr FamilyName kFamilyNames[] = {
    {"gaussian", FamilyId::Gaussian},
    {"bernoulli", FamilyId::Bernoulli},
    {"binomial", FamilyId::Bernoulli},
    {"poisson", FamilyId::Poisson},
    {"quasipoisson", FamilyId::QuasiPoisson},
    {"quasibinomial", FamilyId::QuasiBinomial},
    {"gamma", FamilyId::Gamma},
    {"inverse_gaussian", FamilyId::InverseGaussian},
    {"inverse.gaussian", FamilyId::InverseGaussian},
    {"negbin", FamilyId::NegBin},
    {"nb", FamilyId::NegBin},
    {"tdist", FamilyId::TDist},
    {"scat", FamilyId::TDist},
    {"tweedie", FamilyId::Tweedie},
    {"tw", FamilyId::Tweedie},
    {"elf", FamilyId::Elf},
    {"quantile", FamilyId::Elf},
    {"ocat", FamilyId::Ocat},
};

// Merges the lambdas' call operators into one callable, so `std::visit` picks the overload that
// matches each alternative of the start variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

struct PlainStart {
  FamilyId id;
};
struct QuantileStart {
  double tau;
  double sigma;   // not above 0: chosen by the driver
  double lambda;  // not above 0: σ
};
// A shape-managed family value holding the start of its search; a scale
// (θ, σ², φ) the caller left out starts from the data's.
template <class F>
struct ShapeStart {
  F family;
  StartScale scale;
};
// Given when the caller set the option, else FromData. The family itself is built from the option
// or its default, and this flag records which of the two it was.
StartScale scale_start(const std::optional<double>& option) {
  return option ? StartScale::Given : StartScale::FromData;
}
// What a single-smooth driver starts from: a plain family, a shape-managed
// family's start, or the quantile options.
using SingleSmoothStart = std::variant<PlainStart, ShapeStart<family::NegBin>, ShapeStart<family::TDist>,
                                       ShapeStart<family::Tweedie>, QuantileStart>;

// The options of family `id` (not "ocat") with their defaults, after the
// checks that need no data.
Result<SingleSmoothStart> single_smooth_start(FamilyId id, const FitRequest& request) {
  using common::format_double;
  // Only the four families with options are handled here. Every other id, including each plain
  // one, becomes PlainStart; Ocat never reaches this switch because its caller returns first.
  switch (id) {
    case FamilyId::NegBin: {
      // θ defaults to 2. A given θ of 0 or below fails, e.g. theta=-1 gives "negbin theta must be
      // > 0; got theta=" followed by the formatted value.
      const double theta = request.theta.value_or(2.0);
      if (theta <= 0.0) return invalid_parameter("negbin theta must be > 0; got theta=" + format_double(theta));
      return ShapeStart<family::NegBin>{family::negbin_log(theta), scale_start(request.theta)};
    }
    case FamilyId::TDist:
      // ν and σ² get no range check here. The flag has three cases: σ² given gives Given; only ν
      // given gives FromData; neither gives ScaleAndShapeFromData. For example, nu=3 alone yields
      // ν = 3, σ² = 1 and FromData.
      return ShapeStart<family::TDist>{family::tdist_identity(request.nu.value_or(5.0), request.sigma2.value_or(1.0)),
                                       request.sigma2 ? StartScale::Given
                                       : request.nu   ? StartScale::FromData
                                                      : StartScale::ScaleAndShapeFromData};
    case FamilyId::Tweedie: {
      const double p = request.tweedie_p.value_or(1.5);
      // The negated test also rejects NaN, which fails both comparisons; p of exactly 1 or 2 fails
      // too.
      if (!(p > 1.0 && p < 2.0))
        return invalid_parameter("tweedie p must be in (1, 2); got tweedie_p=" + format_double(p));
      return ShapeStart<family::Tweedie>{family::tweedie_log(p, request.tweedie_phi.value_or(1.0)),
                                         scale_start(request.tweedie_phi)};
    }
    case FamilyId::Elf: {
      const double tau = request.tau.value_or(0.5);
      // As with p, NaN and the endpoints 0 and 1 are rejected.
      if (!(tau > 0.0 && tau < 1.0))
        return invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" + format_double(tau));
      // An absent σ or λ becomes 0, which the field comments define as chosen by the driver and as
      // σ respectively.
      return QuantileStart{tau, request.elf_sigma.value_or(0.0), request.elf_lambda.value_or(0.0)};
    }
    default: return PlainStart{id};
  }
}

}  // namespace

std::optional<FamilyId> family_by_name(std::string_view name) {
  // A linear scan with exact comparison; the first matching entry gives the id.
  for (const FamilyName& entry : kFamilyNames)
    if (entry.name == name) return entry.id;
  return std::nullopt;
}

Result<FittedGam> fit_by_family_name(const FitRequest& request) {
  const std::optional<FamilyId> id = family_by_name(request.family_name);
  if (!id)
    return invalid_parameter("unknown family " + common::quoted_literal(request.family_name) +
                             "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
                             "inverse_gaussian, negbin, tdist, tweedie, ocat, elf");
  const std::uint64_t n = request.x.rows;
  const linalg::VectorView y = request.y;
  const std::optional<linalg::VectorView>& weights = request.weights;

  // Ocat returns before `single_smooth_start`, so the other families' options are neither read nor
  // checked for it.
  if (*id == FamilyId::Ocat) {
    if (!request.r) return invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)");
    const std::uint64_t r = *request.r;
    // r = 2 passes the presence test but fails here, e.g. "ocat requires r >= 3, got r=2".
    if (r < 3) return invalid_parameter("ocat requires r >= 3, got r=" + common::format_count(r));
    return fit_ocat_from_count(r, request.x, y, weights, request.design, request.k);
  }

  // The options are checked before the design is built, so a bad θ or τ is reported even when x or
  // y would fail as well.
  KAVRI_TRY(const SingleSmoothStart start, single_smooth_start(*id, request));
  // The data check is handed to the builder as a callback, so the builder decides when it runs
  // relative to its own checks.
  KAVRI_TRY(design::ModelDesign design,
            design::build_named_single_design(request.x, request.design, request.k,
                                              [&] { return check_data_before_design(n, y, weights); },
                                              design::FitRows::CompactOnly));
  return std::visit(Overloaded{
                        [&](const PlainStart& s) {
                          // `design` is moved into whichever single branch runs, so it is moved
                          // only once.
                          return visit_plain_family(s.id, [&](const auto& family) -> Result<FittedGam> {
                            return fit_family(family, std::move(design), n, y, weights);
                          });
                        },
                        [&](const QuantileStart& s) {
                          return fit_elf(s.tau, s.sigma, s.lambda, std::move(design), n, y, weights);
                        },
                        [&](const auto& shape) {
                          // This generic lambda receives the three ShapeStart alternatives, since
                          // PlainStart and QuantileStart have exact overloads above; each carries
                          // its family value and scale flag.
                          return fit_shape_aware(shape.family, std::move(design), n, y, weights, nullptr,
                                                 shape.scale);
                        },
                    },
                    start);
}

Result<FamilyId> additive_family(std::string_view family_name, std::span<const design::TermSpec> terms) {
  // An empty term list fails before the name is looked up.
  if (terms.empty()) return invalid_parameter("fit_additive: terms list must be non-empty");
  const std::optional<FamilyId> id = family_by_name(family_name);
  // Unknown names and known shape-managed names both fall through to the same message below.
  if (id && is_plain(*id)) return *id;
  const std::string quoted = common::quoted_literal(family_name);
  return invalid_parameter("fit_additive: family " + quoted +
                           " is shape-managed and restricted to single-smooth in 94b; use kavri.fit(family=" +
                           quoted +
                           ", …) or wait for multi-smooth shape-aware support. Supported additive families: "
                           "gaussian, bernoulli/binomial, poisson, quasipoisson, quasibinomial, gamma, "
                           "inverse_gaussian");
}

Result<FittedGam> fit_additive(std::string_view family_name, linalg::MatrixView x, linalg::VectorView y,
                               std::span<const design::TermSpec> terms,
                               std::optional<linalg::VectorView> weights) {
  KAVRI_TRY(const FamilyId id, additive_family(family_name, terms));
  // The data are checked only after the family and terms pass, and before the design is built.
  KAVRI_TRY_VOID(check_data_before_design(x.rows, y, weights));
  KAVRI_TRY(design::ModelDesign design, design::build_additive_design(x, terms, design::FitRows::CompactOnly));
  return visit_plain_family(id, [&](const auto& family) -> Result<FittedGam> {
    return fit_family(family, std::move(design), x.rows, y, weights);
  });
}

}  // namespace kavri::fit
