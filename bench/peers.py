"""Fit time, CPU time, peak memory and prediction throughput of the default Tarnel regressor next to
LightGBM, XGBoost and scikit-learn's HistGradientBoostingRegressor at matching settings
(1000 rounds, learning rate 0.2, depth 3, 8 leaves, 63 bins, 5 rows per leaf).

Every Tarnel fit runs in a fresh subprocess so that its peak resident memory is its own. Peers run in
this process at their default thread count; a peer that is not installed is skipped.

    .venv/bin/python bench/peers.py [--sizes 2000x20,10000x100] [--repeats 3] [--long-fit 60] [--cores 4]

--cores N holds every library, Tarnel's fits included, to the same N processors (the first N of this
process's CPU affinity) and gives each peer N threads. Afterwards the memory that one fitted multiclass
model adds (10 classes, 1000 rounds, 500 x 8) is shown next to LightGBM's, each in a fresh process,
and a default fit of 10,000 x 20 alone and beside a Python thread that never waits.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

DEFAULT_SIZES = "2000x20,10000x20,50000x20,200000x20,10000x100"
PREDICT_SEED = 12345


def make_data(n, d, seed):
    """X uniform on the unit cube; y smooth in five columns plus noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, d))
    y = (np.sin(2 * np.pi * X[:, 0]) + 2.0 * (X[:, 1] - 0.5) ** 2 + X[:, 2] * X[:, 3]
         + 0.5 * np.cos(3 * X[:, 4]) + 0.2 * rng.normal(size=n))
    return X, y


def parse_sizes(text):
    sizes = []
    for item in text.split(","):
        n, d = item.lower().strip().split("x")
        sizes.append((int(n), int(d)))
    return sizes


# ---- Tarnel, one fit per child process -------------------------------------------------------------

def peak_rss_kib():
    """High-water RSS of this process. ru_maxrss would carry the parent's peak across exec on
    Linux, so the kernel's per-address-space VmHWM is read where it exists."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


MEMORY_CASE = (500, 8, 10, 1000)  # rows, columns, classes, rounds


def memory_child(name):
    """Resident memory that one fitted multiclass model adds, printed as KiB."""
    n, d, k, rounds = MEMORY_CASE
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    labels = rng.integers(0, k, n)
    if name == "Tarnel":
        import _tarnel_cpp as tc

        cfg = tc.TarnelConfig()
        cfg.n_rounds = rounds
        before = resident_kib()
        model = tc.CppTarnelMulticlassClassifier(cfg).fit(X, np.eye(k)[labels], np.ones(k))
    else:
        import lightgbm as lgb

        before = resident_kib()
        model = lgb.LGBMClassifier(n_estimators=rounds, learning_rate=0.2, max_depth=3, num_leaves=8,
                                   max_bin=63, min_child_samples=5, verbose=-1).fit(X, labels)
    print(json.dumps({"added_kib": resident_kib() - before, "alive": model is not None}), flush=True)


def model_memory(name):
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", name]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proc.returncode != 0:
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])["added_kib"]


def child_main(n, d, seed, predict_rows):
    import _tarnel_cpp as tc

    X, y = make_data(n, d, seed)
    rss_before = peak_rss_kib()
    model = tc.CppTarnelRegressor(tc.TarnelConfig())
    c0, t0 = time.process_time(), time.perf_counter()
    model.fit(X, y)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    # Read before the prediction rows exist, so the peak is the fit's alone.
    out = {"wall": wall, "cpu": cpu, "rss_before_kib": rss_before,
           "peak_kib": peak_rss_kib()}
    if predict_rows > 0:
        Xp = make_data(predict_rows, d, PREDICT_SEED)[0]
        t0 = time.perf_counter()
        model.predict(Xp)
        out["predict_s"] = time.perf_counter() - t0
    print(json.dumps(out), flush=True)


BUSY_CASE = (10_000, 20)  # rows, columns


def busy_child(repeats):
    """Best fit time of the default regressor alone and while another thread runs pure Python."""
    import threading

    import _tarnel_cpp as tc

    X, y = make_data(*BUSY_CASE, 0)

    def best():
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            tc.CppTarnelRegressor().fit(X, y)
            times.append(time.perf_counter() - start)
        return min(times)

    alone = best()
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        beside = best()
    finally:
        stop.set()
        spinner.join()
    print(json.dumps({"alone": alone, "beside": beside}))


def tarnel_fit_in_child(n, d, seed, predict_rows):
    """Runs one fit in a fresh interpreter, so that its peak resident memory is its own."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n), str(d), str(seed), str(predict_rows)]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"Tarnel child exited with {proc.returncode}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- peers ---------------------------------------------------------------------------------------

def make_peers(threads):
    """Name -> factory of an unfitted model, for the peers that import; plus notes on the rest.
    threads None keeps each library's own default."""
    peers, notes = {}, []
    jobs = {} if threads is None else {"n_jobs": threads}
    try:
        import lightgbm as lgb

        peers["LightGBM"] = lambda: lgb.LGBMRegressor(
            n_estimators=1000, learning_rate=0.2, max_depth=3, num_leaves=8, max_bin=63,
            min_child_samples=5, verbose=-1, **jobs)
        notes.append(f"lightgbm {lgb.__version__}")
    except ImportError:
        notes.append("LightGBM skipped: lightgbm is not installed")
    try:
        import xgboost as xgb

        peers["XGBoost"] = lambda: xgb.XGBRegressor(
            tree_method="hist", n_estimators=1000, learning_rate=0.2, max_depth=3,
            max_bin=63, min_child_weight=5, **jobs)
        notes.append(f"xgboost {xgb.__version__}")
    except ImportError:
        notes.append("XGBoost skipped: xgboost is not installed")
    try:
        import sklearn
        from sklearn.ensemble import HistGradientBoostingRegressor

        peers["sklearn HGB"] = lambda: HistGradientBoostingRegressor(
            max_iter=1000, learning_rate=0.2, max_depth=3, max_leaf_nodes=8, max_bins=63,
            min_samples_leaf=5, early_stopping=False)
        notes.append(f"scikit-learn {sklearn.__version__}")
    except ImportError:
        notes.append("sklearn HGB skipped: scikit-learn is not installed")
    return peers, notes


def time_peer(factory, X, y, Xp, repeats, long_fit, threads):
    if threads is not None:
        # The histogram estimator has no thread parameter; its OpenMP pool is limited from outside.
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=threads, user_api="openmp"):
            return time_peer(factory, X, y, Xp, repeats, long_fit, None)
    best, model = float("inf"), None
    for r in range(repeats):
        m = factory()
        t0 = time.perf_counter()
        m.fit(X, y)
        wall = time.perf_counter() - t0
        if wall < best:
            best, model = wall, m
        if wall > long_fit:
            break
    pred_s = None
    if Xp is not None:
        model.predict(Xp[:1000])  # first call may set up thread pools
        for r in range(repeats):
            t0 = time.perf_counter()
            model.predict(Xp)
            pred_s = min(pred_s or float("inf"), time.perf_counter() - t0)
    return best, pred_s


# ---- table ---------------------------------------------------------------------------------------

def fmt_s(v):
    return f"{'-':>9}" if v is None else f"{v:>9.3f}"


def fmt_rate(rows, secs):
    return f"{'-':>11}" if secs is None else f"{rows / secs:>11.3g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default=DEFAULT_SIZES, help=f"comma-separated NxD (default {DEFAULT_SIZES})")
    ap.add_argument("--repeats", type=int, default=3, help="fits per model and size, best one counts")
    ap.add_argument("--long-fit", type=float, default=60.0,
                    help="after a fit longer than this many seconds, no further repeats of that model")
    ap.add_argument("--predict-rows", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--no-tarnel", action="store_true", help="time only the peers")
    ap.add_argument("--peer-threads", type=int, default=None,
                    help="threads per peer (default: each library's own default, usually all cores)")
    ap.add_argument("--cores", type=int, default=None,
                    help="hold every library to this many processors and give each peer as many threads")
    ap.add_argument("--child", nargs=4, type=int, metavar=("N", "D", "SEED", "PREDICT_ROWS"),
                    help=argparse.SUPPRESS)
    ap.add_argument("--memory-child", help=argparse.SUPPRESS)
    ap.add_argument("--busy-child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.busy_child:
        busy_child(args.busy_child)
        return
    if args.child:
        child_main(*args.child)
        return
    if args.memory_child:
        memory_child(args.memory_child)
        return
    if args.cores is not None:
        allowed = sorted(os.sched_getaffinity(0))
        if not 1 <= args.cores <= len(allowed):
            ap.error(f"--cores {args.cores}: this process may run on {len(allowed)} processors")
        # Children (every Tarnel fit) inherit the affinity, and Tarnel sizes its pool by it.
        os.sched_setaffinity(0, allowed[:args.cores])
        if args.peer_threads is None:
            args.peer_threads = args.cores

    sizes = parse_sizes(args.sizes)
    peers, notes = make_peers(args.peer_threads)
    print(f"regression on X ~ U[0,1]^d, smooth y + noise, seed {args.seed}; best of {args.repeats} fits "
          f"(one only after a fit over {args.long_fit:g} s); {os.cpu_count()} logical CPUs, "
          f"{len(os.sched_getaffinity(0))} in use; "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print("; ".join(notes) + "; peer threads: "
          + ("library defaults" if args.peer_threads is None else str(args.peer_threads)))
    print("Tarnel: default TarnelConfig(), each fit in a fresh process; cpu = process CPU time of the fit; "
          "peak = max RSS of the fit's process at the end of the fit, pre = before the fit (interpreter, module and data)")
    print("ratio = Tarnel wall / fastest peer wall")
    names = list(peers)
    header = (f"{'size':>11} {'Tarnel s':>9} {'cpu s':>9} {'cpu/wall':>8} {'peak MiB':>9} {'pre MiB':>8} "
              + " ".join(f"{n + ' s':>13}" for n in names) + f" {'ratio':>7}")
    print()
    print(header)
    print("-" * len(header))
    # Every Tarnel fit comes before the first peer's: the peers' OpenMP workers go on spinning for a
    # while after their fits, on the processors a Tarnel fit would use.
    tarnel = {}
    for n, d in ([] if args.no_tarnel else sizes):
        reports = []
        for r in range(args.repeats):
            reports.append(tarnel_fit_in_child(n, d, args.seed, args.predict_rows))
            if reports[-1]["wall"] > args.long_fit:
                break
        t = min(reports, key=lambda rep: rep["wall"])
        if args.predict_rows > 0:
            t["predict_s"] = min(rep["predict_s"] for rep in reports)
        t["fits"] = len(reports)
        tarnel[(n, d)] = t
    predict = []
    for n, d in sizes:
        X, y = make_data(n, d, args.seed)
        Xp = make_data(args.predict_rows, d, PREDICT_SEED)[0] if args.predict_rows > 0 else None
        t = tarnel.get((n, d))
        peer_times, peer_pred = {}, {}
        for name in names:
            peer_times[name], peer_pred[name] = time_peer(peers[name], X, y, Xp, args.repeats, args.long_fit,
                                                          args.peer_threads)
        fastest = min(peer_times.values()) if peer_times else None
        if t is not None:
            ratio = f"{t['wall'] / fastest:>7.1f}" if fastest else f"{'-':>7}"
            fits = "" if t["fits"] == args.repeats else f"  ({t['fits']} Tarnel fit)"
            tcols = (f"{t['wall']:>9.3f} {t['cpu']:>9.3f} {t['cpu'] / t['wall']:>8.1f} "
                     f"{t['peak_kib'] / 1024:>9.0f} {t['rss_before_kib'] / 1024:>8.0f}")
        else:
            ratio, fits, tcols = f"{'-':>7}", "", f"{'-':>9} {'-':>9} {'-':>8} {'-':>9} {'-':>8}"
        print(f"{f'{n}x{d}':>11} {tcols} " + " ".join(f"{peer_times[nm]:>13.3f}" for nm in names)
              + f" {ratio}{fits}", flush=True)
        predict.append((n, d, None if t is None else t.get("predict_s"), peer_pred))

    if args.predict_rows > 0:
        print()
        print(f"prediction throughput, rows/s on {args.predict_rows} rows, best of the repeats "
              "(model fitted on the size shown)")
        header = f"{'size':>11} {'Tarnel':>11} " + " ".join(f"{nm:>11}" for nm in names)
        print(header)
        print("-" * len(header))
        for n, d, tp, pp in predict:
            print(f"{f'{n}x{d}':>11} {fmt_rate(args.predict_rows, tp)} "
                  + " ".join(fmt_rate(args.predict_rows, pp[nm]) for nm in names))

    if not args.no_tarnel:
        out = subprocess.run([sys.executable, __file__, "--busy-child", str(args.repeats)], capture_output=True,
                             text=True, check=True).stdout
        busy = json.loads(out)
        print()
        print(f"a default fit of {BUSY_CASE[0]} x {BUSY_CASE[1]} beside a Python thread that never waits, best of "
              f"{args.repeats}: alone {busy['alone']:.3f} s, beside it {busy['beside']:.3f} s, "
              f"ratio {busy['beside'] / busy['alone']:.2f}")

    n, d, k, rounds = MEMORY_CASE
    print()
    print(f"memory one fitted model adds (resident, in a fresh process): multiclass, {k} classes, "
          f"{rounds} rounds, {n} x {d}")
    for name in (["Tarnel"] if not args.no_tarnel else []) + (["LightGBM"] if "LightGBM" in peers else []):
        kib = model_memory(name)
        print(f"{name:>11} {'failed' if kib is None else f'{kib / 1024:9.1f} MiB'}")


if __name__ == "__main__":
    main()
