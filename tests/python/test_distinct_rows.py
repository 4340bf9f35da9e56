"""Data with fewer distinct rows than the fit has parameters that no
penalty shrinks (and one more where a family reads a shape or a residual
scale off the data): every family refuses them by name, whether the rows
are few, repeated or weighted 0, and fits the least number it accepts."""
import numpy as np
import pytest

from kavri import fit

# M_p = 2 for a cubic regression spline: the intercept and its linear part.
M_P = 2
# The shape coordinates each family searches besides ρ.
SHAPES = {"negbin": 1, "tdist": 2, "tweedie": 2, "ocat": 1, "elf": 0}
# Families that read a shape or a residual scale off the data, and so need
# a row beyond M_p and their shape coordinates.
RESIDUAL = {"negbin", "tdist", "tweedie", "ocat", "elf"}
PLAIN = ["gaussian", "poisson", "binomial", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian"]


def response(family, n):
    i = np.arange(n, dtype=float)
    if family in ("binomial", "quasibinomial"):
        return i % 2
    if family == "ocat":
        return i % 3 + 1
    if family in ("gaussian", "tdist", "elf"):
        return i + 0.5 * (i % 2)
    return i + 1.0


def needed(family):
    return M_P + SHAPES.get(family, 0) + (1 if family in RESIDUAL else 0)


def refusal(family, got):
    parts = (f"{M_P} unpenalized coefficients, {SHAPES[family]} shape parameters and a residual"
             if family in RESIDUAL else f"{M_P} unpenalized coefficients and 0 shape parameters")
    return f"the fit needs at least {needed(family)} distinct rows of positive weight ({parts}); got {got}"


def options(family):
    return {"r": 3} if family == "ocat" else {}


# Six covariate values, enough for the basis's knots; the rows of weight 0
# take part in the design but reach nothing.
X6 = np.linspace(0.0, 1.0, 6)[:, None]


def positive_on(count):
    return np.r_[np.ones(count), np.zeros(6 - count)]


@pytest.mark.parametrize("family", PLAIN + list(SHAPES))
def test_too_few_distinct_rows_are_refused(family):
    few = needed(family) - 1
    y = response(family, 6)
    cases = [
        ("one row too few of positive weight", X6, y, positive_on(few)),
        ("those rows three times", np.repeat(X6, 3, axis=0), np.repeat(y, 3), np.repeat(positive_on(few), 3)),
        ("those rows weighted 2", X6, y, 2.0 * positive_on(few)),
    ]
    for name, xs, ys, w in cases:
        with pytest.raises(ValueError) as error:
            fit(family, xs, ys, weights=w, k=5, **options(family))
        assert str(error.value) == refusal(family, few), name


@pytest.mark.parametrize("family", PLAIN + list(SHAPES))
def test_the_least_number_of_distinct_rows_fits(family):
    model = fit(family, X6, response(family, 6), weights=positive_on(needed(family)), k=5, **options(family))
    assert np.isfinite(model.beta).all()
