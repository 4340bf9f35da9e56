"""Fit time and peak memory through the Python API as n grows, as a markdown
table. Each case runs in a fresh process, so that its peak resident size
(the child's ru_maxrss) is its own; the peak is set against the caller's
arrays (x.nbytes + y.nbytes, x_new.nbytes for predict_ci).

    python bench/scale_table.py [--bench build/native/kavri_fit_bench] [--skip-1e7] [--with-1e8]

The Python API does not report PIRLS iterations: with --bench, each case is
run again by the C++ benchmark (same recipe, its own random draws) for its
counters, and the fit time per PIRLS iteration is given in passes of exp
over the n rows (np.exp over y into a buffer, the fastest of three). That
time is the whole fit's, design build included, over the iterations.

The n = 10⁸ case (3.2 GB of x and y, some five minutes) is opt-in. Run it
under a cap on the address space (prlimit --as=16000000000 python
bench/scale_table.py --with-1e8), so that a build that asks for more than
the machine holds fails with a MemoryError, which the table records,
instead of being granted memory it cannot fit.
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import time

import numpy as np

import kavri

CHUNK = 1_000_000  # rows drawn at a time, so that no temporary is n long
LEVELS = 10_000


def uniform_rows(n, seed, response):
    # n rows of three uniform covariates and y = response(rng, block of x),
    # drawn CHUNK rows at a time.
    rng = np.random.default_rng(seed)
    x = np.empty((n, 3))
    y = np.empty(n)
    for s in range(0, n, CHUNK):
        xc = x[s : s + CHUNK]
        xc[:] = rng.uniform(size=xc.shape)
        y[s : s + CHUNK] = response(rng, xc)
    return x, y


def poisson_3cr(n, seed=20240601):
    # fit_bench.cc's poisson-3cr: three smooth effects on the log scale.
    def counts(rng, xc):
        eta = 0.2 + 0.5 * np.sin(2 * np.pi * xc[:, 0]) + (xc[:, 1] - 0.5) ** 2 + 0.3 * np.cos(3 * xc[:, 2])
        return rng.poisson(np.exp(eta))

    return (*uniform_rows(n, seed, counts), [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)])


def gaussian_te(n, seed=20240601):
    # fit_bench.cc's gaussian-te: a smooth of x0 and a surface over x1, x2.
    def normal(rng, xc):
        f = np.sin(2 * np.pi * xc[:, 0]) + np.sin(3 * xc[:, 1]) * np.cos(2 * xc[:, 2])
        return f + rng.normal(scale=0.3, size=len(xc))

    return (*uniform_rows(n, seed, normal), [(0, "cr", 10), ((1, 2), "te", (5, 5))])


def poisson_re(n, seed=20240611):
    # fit_bench.cc's poisson-re: every level holds n/L rows in shuffled
    # order, each with an effect of sd 0.5, beside a smooth of x0.
    rng = np.random.default_rng(seed)
    b = rng.normal(scale=0.5, size=LEVELS)
    level = rng.permutation(np.arange(n) % LEVELS)
    x = np.column_stack([rng.uniform(size=n), level.astype(float)])
    y = rng.poisson(np.exp(0.5 + np.sin(2 * np.pi * x[:, 0]) + b[level])).astype(float)
    return x, y, [(0, "cr", 10), (1, "re")]


# name, family ("predict": predict_ci at n rows after the 10⁶ fit), n,
# the data, the C++ benchmark's case
CASES = [
    ("poisson 3 cr", "poisson", 10**6, poisson_3cr, ["poisson-3cr", "{n}"]),
    ("poisson 3 cr", "poisson", 10**7, poisson_3cr, ["poisson-3cr", "{n}"]),
    ("poisson 3 cr", "poisson", 10**8, poisson_3cr, ["poisson-3cr", "{n}"]),
    ("gaussian cr + te(5,5)", "gaussian", 10**6, gaussian_te, ["gaussian-te", "{n}"]),
    ("gaussian cr + te(5,5)", "gaussian", 10**7, gaussian_te, ["gaussian-te", "{n}"]),
    (f"poisson cr + re({LEVELS} levels)", "poisson", 10**5, poisson_re, ["poisson-re", "{n}", str(LEVELS)]),
    ("predict_ci after poisson 3 cr", "predict", 10**7, poisson_3cr, None),
]


def best_of_three(f):
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def exp_pass(v):
    out = np.empty_like(v)
    return best_of_three(lambda: np.exp(v, out=out))


def run_child(name, n):
    """One case in this process; prints a JSON line."""
    family, make = next((c[1], c[3]) for c in CASES if c[0] == name and c[2] == n)
    result = {}
    try:
        if family == "predict":
            x, y, terms = make(10**6)
            model = kavri.fit_additive("poisson", x, y, terms)
            x_new = np.random.default_rng(7).uniform(size=(n, x.shape[1]))
            result["arrays"] = x_new.nbytes
            start = time.perf_counter()
            model.predict_ci(x_new)
            result["seconds"] = time.perf_counter() - start
            result["exp"] = exp_pass(x_new[:, 0].copy())
        else:
            x, y, terms = make(n)
            result["arrays"] = x.nbytes + y.nbytes
            start = time.perf_counter()
            model = kavri.fit_additive(family, x, y, terms)
            result["seconds"] = time.perf_counter() - start
            result["p"] = len(model.beta)
            result["exp"] = exp_pass(y)
    except Exception as e:  # a MemoryError is a result here
        result["error"] = f"{type(e).__name__}: {e}"
    print(json.dumps(result))


def run_case(name, n):
    """Runs one case in a fresh process: its result and peak RSS in bytes."""
    child = subprocess.Popen([sys.executable, __file__, "--child", name, str(n)], stdout=subprocess.PIPE, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or not out.strip():
        result = {"error": f"child ended with status {os.waitstatus_to_exitcode(status)}"}
    else:
        result = json.loads(out.strip().splitlines()[-1])
    result["peak"] = usage.ru_maxrss * 1024
    return result


def bench_counters(bench, args, n):
    """PIRLS iterations and inner fits of the C++ benchmark's fit of the case."""
    out = subprocess.run([bench] + [a.format(n=n) for a in args], capture_output=True, text=True).stdout

    def counter(key):
        m = re.search(key + r" (\d+)", out)
        return int(m.group(1)) if m else None

    return counter("PIRLS iters"), counter("inner fits")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", help="path of kavri_fit_bench, for the PIRLS counters")
    parser.add_argument("--skip-1e7", action="store_true", help="leave out the cases at n = 10⁷")
    parser.add_argument("--with-1e8", action="store_true", help="run the poisson 3 cr case at n = 10⁸")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.child[0], int(args.child[1]))
        return

    mib = 1024.0**2
    print("| case | n | p | time s | PIRLS iters | inner fits | time / iter / exp pass | peak RSS MiB"
          " | arrays MiB | peak / arrays | exp pass ms | note |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, family, n, _, bench_args in CASES:
        if (n == 10**8 and not args.with_1e8) or (n == 10**7 and args.skip_1e7 and family != "predict"):
            continue
        r = run_case(name, n)
        iters = fits = None
        if args.bench and bench_args and "error" not in r:
            iters, fits = bench_counters(args.bench, bench_args, n)
        per_iter = r["seconds"] / iters / r["exp"] if iters and "seconds" in r else None
        note = r.get("error", "")
        if family == "predict" and "seconds" in r:
            per_iter = r["seconds"] / r["exp"]
            note = "the whole call in exp passes; peak includes the 10⁶ fit"
        cells = [
            name,
            f"{n:.0e}",
            r.get("p", ""),
            f"{r['seconds']:.2f}" if "seconds" in r else "",
            iters or "",
            fits or "",
            f"{per_iter:.0f}" if per_iter else "",
            f"{r['peak'] / mib:.0f}",
            f"{r['arrays'] / mib:.0f}" if "arrays" in r else "",
            f"{r['peak'] / r['arrays']:.1f}" if "arrays" in r else "",
            f"{r['exp'] * 1e3:.2f}" if "exp" in r else "",
            note,
        ]
        print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)


if __name__ == "__main__":
    main()
