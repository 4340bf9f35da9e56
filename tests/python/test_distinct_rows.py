"""Data with no more distinct rows than the fit has parameters that no
penalty shrinks: every family refuses them by name, whether the rows are
few, repeated or weighted 0, and fits one row more."""
import numpy as np
import pytest

from kavri import fit

# M_p = 2 for a cubic regression spline: the intercept and its linear part.
M_P = 2
# The shape coordinates each family searches besides ρ.
SHAPES = {"negbin": 1, "tdist": 2, "tweedie": 2, "ocat": 1, "elf": 0}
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


def refusal(needed, family, got):
    return (f"the fit needs more than {needed} distinct rows of positive weight ({M_P} unpenalized coefficients "
            f"and {SHAPES.get(family, 0)} shape parameters); got {got}")


def options(family):
    return {"r": 3} if family == "ocat" else {}


@pytest.mark.parametrize("family", PLAIN + list(SHAPES))
def test_too_few_distinct_rows_are_refused(family):
    needed = M_P + SHAPES.get(family, 0)
    x = np.linspace(0.0, 1.0, needed)[:, None]
    y = response(family, needed)
    cases = [
        ("just enough rows", x, y, None),
        ("each row three times", np.repeat(x, 3, axis=0), np.repeat(y, 3), None),
        # A row of weight 0 is no row.
        ("one more row of weight 0", np.r_[x, [[0.5]]], np.r_[y, y[:1]], np.r_[np.ones(needed), 0.0]),
    ]
    for name, xs, ys, w in cases:
        with pytest.raises(ValueError) as error:
            fit(family, xs, ys, weights=w, k=5, **options(family))
        assert str(error.value) == refusal(needed, family, needed), name


@pytest.mark.parametrize("family", PLAIN + list(SHAPES))
def test_one_more_distinct_row_fits(family):
    n = M_P + SHAPES.get(family, 0) + 1
    x = np.linspace(0.0, 1.0, n)[:, None]
    model = fit(family, x, response(family, n), k=5, **options(family))
    assert np.isfinite(model.beta).all()
