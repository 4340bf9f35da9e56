"""Times the predictions of a Poisson fit with three "cr" smooths (k = 10)
at n = 10⁵ on many new rows:

    python bench/predict_bench.py [n_new] [call ...]

with n_new 10⁷ by default and the calls among predict, predict_response and
predict_ci (all three when none is named). Each call runs in a fresh
process, so that one call's heap does not inflate the next one's peak, and
prints its wall time, its processor time (which other work on the machine
does not stretch), the process's peak resident memory before the call
(after the fit and the new covariates) and after it, and the size of the
arrays it returned: the difference of the peaks less that size is the
call's working memory. The call is then made once more, after the first
call's results are freed, and its wall time printed too: its results reuse
memory the process has touched, so it times the call's own work without
the first touch of fresh pages for the results (the kernel zeroing them),
which on a loaded machine can be a third of the first call's time.
"""
import json
import resource
import subprocess
import sys
import time

import numpy as np

CALLS = ["predict", "predict_response", "predict_ci"]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(call, n_new):
    import kavri

    rng = np.random.default_rng(20261212)
    n = 100_000
    x = rng.uniform(size=(n, 3))
    eta = 0.3 + np.sin(2 * np.pi * x[:, 0]) + (x[:, 1] - 0.5) ** 2 * 2 - 0.5 * x[:, 2]
    y = rng.poisson(np.exp(eta)).astype(float)
    model = kavri.fit_additive("poisson", x, y, [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)])
    x_new = rng.uniform(size=(n_new, 3))
    before = peak_mib()
    start, start_cpu = time.perf_counter(), time.process_time()
    result = getattr(model, call)(x_new)
    seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - start_cpu
    arrays = result if isinstance(result, tuple) else (result,)
    peak, results_mib = peak_mib(), sum(a.nbytes for a in arrays) / 2**20
    del result, arrays
    start = time.perf_counter()
    getattr(model, call)(x_new)
    warm_seconds = time.perf_counter() - start
    print(json.dumps({
        "call": call,
        "n_new": n_new,
        "p": len(model.beta),
        "seconds": round(seconds, 3),
        "cpu_seconds": round(cpu_seconds, 3),
        "warm_seconds": round(warm_seconds, 3),
        "peak_before_mib": round(before, 1),
        "peak_mib": round(peak, 1),
        "results_mib": round(results_mib, 1),
    }))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    n_new = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
    calls = sys.argv[2:] or CALLS
    for call in calls:
        subprocess.run([sys.executable, __file__, "--child", call, str(n_new)], check=True)


if __name__ == "__main__":
    main()
