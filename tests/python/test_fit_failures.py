"""A fit that fails or is interrupted loses nothing; a fitted model holds only what it needs."""
import _thread
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from estimator_fixtures import CLASSES, KINDS, assert_same_outputs, make_cfg, outputs


def quick(**fields):
    return make_cfg(**{"n_rounds": 20, "refit_interval": 5, "min_train_samples": 400, **fields})


def data(kind, n=60, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    if kind == "regressor":
        return [X, np.sin(X[:, 0]) + 0.1 * rng.normal(size=n)]
    if kind == "classifier":
        return [X, (X[:, 0] > 0).astype(float)]
    return [X, np.eye(3)[np.digitize(X[:, 0], [-0.4, 0.4])], np.ones(3)]


def one_row_of_other_columns(kind):
    args = data(kind, d=5)
    return [a[:1] for a in args[:2]] + args[2:]


def fewer_rows_in_X(kind):
    args = data(kind)
    return [args[0][:50]] + args[1:]


# Failures of the data: a fitted model meets them and must stay as it was.
DATA_FAILURES = {
    "one row of other columns": (one_row_of_other_columns, "Need at least 2 samples"),
    "rows of X and targets differ": (fewer_rows_in_X, "X has 50"),
}

# Failures of the configuration: a new model meets them and must stay unfitted.
CONFIG_FAILURES = {
    "unknown reduce_method": (quick(reduce_method="bogus"), ValueError, "Unknown reduction method: bogus"),
    "impossible size": (quick(n_rounds=2_000_000_000), MemoryError, None),
    "too deep a tree": (quick(max_depth=29), ValueError, "max_depth is 29"),
    "n_bins below 2": (quick(n_bins=1), ValueError, "n_bins must be >= 2"),
}


@pytest.mark.parametrize("failure", list(DATA_FAILURES))
@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_fit_leaves_a_good_model_as_it_was(kind, failure):
    bad_args, message = DATA_FAILURES[failure]
    args = data(kind)
    model = CLASSES[kind](quick()).fit(*args)
    X_query = np.random.default_rng(9).normal(size=(7, 3))
    before = outputs(model, X_query)
    with pytest.raises(ValueError, match=message):
        model.fit(*bad_args(kind))
    assert_same_outputs(outputs(model, X_query), before)


@pytest.mark.parametrize("failure", list(CONFIG_FAILURES))
@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_fit_leaves_a_new_model_unfitted(kind, failure):
    cfg, error, message = CONFIG_FAILURES[failure]
    model = CLASSES[kind](cfg)
    with pytest.raises(error, match=message):
        model.fit(*data(kind))
    assert not model.is_fitted()
    assert repr(model) == repr(CLASSES[kind]())
    assert model.n_train() == 0 and model.n_init_reduced() == 0 and model.feature_importances() == []


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_refit_keeps_a_good_model(kind):
    args = data(kind)
    model = CLASSES[kind](quick()).fit(*args)
    X_query = args[0][:9]
    before = outputs(model, X_query)
    bad = [a.copy() for a in args]
    bad[0][3, 1] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity at row 3, column 1"):
        model.fit(*bad)
    assert_same_outputs(outputs(model, X_query), before)
    # The kept model trains again as usual, and like a fresh one.
    again = outputs(model.fit(*args), X_query)
    assert_same_outputs(again, outputs(CLASSES[kind](quick()).fit(*args), X_query))


@pytest.mark.parametrize("kind", KINDS)
def test_the_deepest_trees_train_on_small_data(kind):
    args = data(kind, n=50)
    model = CLASSES[kind](quick(max_depth=28)).fit(*args)
    assert model.is_fitted()
    assert np.isfinite(model.predict(args[0]).astype(float)).all()


CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import _tarnel_cpp as tc
    kind = sys.argv[1]

    def arguments(n):
        X = np.random.default_rng(n).normal(size=(n, 4))
        y = (X[:, 0] > 0).astype(float)
        return {"regressor": [X, X[:, 0]], "classifier": [X, y],
                "multiclass": [X, np.eye(2)[y.astype(int)], np.ones(2)]}[kind]

    cls = {"regressor": tc.CppTarnelRegressor, "classifier": tc.CppTarnelClassifier,
           "multiclass": tc.CppTarnelMulticlassClassifier}[kind]
    cfg = tc.TarnelConfig()
    cfg.n_rounds = 20_000
    cfg.d_geom_threshold = 5  # plain boosting; the multiclass model re-samples once, without synthetic rows
    cfg.refit_interval = 0
    cfg.auto_expand = False
    model = cls(cfg).fit(*arguments(30))  # 20,000 rounds on 30 rows: quick
    X = np.random.default_rng(1).normal(size=(50, 4))
    before = model.predict(X).tolist()
    print("fitting", flush=True)
    try:
        model.fit(*arguments(20_000))  # the same rounds on 20,000 rows: far longer than the test waits
        print(json.dumps({"outcome": "finished"}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"outcome": "interrupted", "stopped": time.monotonic(), "n_train": model.n_train(),
                          "same": model.predict(X).tolist() == before}), flush=True)
""")


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_stops_a_long_fit_and_loses_nothing(kind, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), kind], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        line = child.stdout.readline()
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    report = json.loads(line)
    assert report["outcome"] == "interrupted"
    assert report["stopped"] - sent < 2.0
    assert report["n_train"] == 30 and report["same"]


# --- every route by which a started fit fails leaves every accessor as it was ------------------

def calm(kind, args):
    """Targets on which any learning rate stays finite: every gradient is (nearly) zero."""
    args = [a.copy() for a in args]
    args[1][:] = 0.0
    if kind == "multiclass":
        args[1][:, 0] = 1.0
    return args


def after(seconds, act):
    timer = threading.Timer(seconds, act)
    timer.start()
    return timer


def alarm_raising(error):
    def start(seconds):
        def handler(signum, frame):
            raise error("the fit ran out of time")
        previous = signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)
        return SimpleNamespace(cancel=lambda: (signal.setitimer(signal.ITIMER_REAL, 0),
                                               signal.signal(signal.SIGALRM, previous)))
    return start


LONG = {"n_rounds": 400, "refit_interval": 20}
# (id, configuration, data of the good fit, data of the failing fit, what stops it, exception)
FAILURE_ROUTES = [
    ("interrupt_main", LONG, lambda kind: data(kind, seed=1), lambda kind: data(kind, n=40_000),
     lambda seconds: after(seconds, _thread.interrupt_main), KeyboardInterrupt),
    ("raising SIGALRM handler", LONG, lambda kind: data(kind, seed=1), lambda kind: data(kind, n=40_000),
     alarm_raising(TimeoutError), TimeoutError),
    ("MemoryError from a signal handler", LONG, lambda kind: data(kind, seed=1), lambda kind: data(kind, n=40_000),
     alarm_raising(MemoryError), MemoryError),
    ("diverging learning rate", {"learning_rate": 1e308}, lambda kind: calm(kind, data(kind, seed=1)), data,
     None, ValueError),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("fields", "good", "bad", "stop", "error"),
                         [pytest.param(*route[1:], id=route[0]) for route in FAILURE_ROUTES])
def test_a_fit_that_fails_partway_changes_no_accessor(kind, fields, good, bad, stop, error):
    model = CLASSES[kind](quick(**fields)).fit(*good(kind))
    X_query = np.random.default_rng(5).normal(size=(7, 3))
    before = outputs(model, X_query)
    stopper = stop(0.2) if stop else None
    try:
        with pytest.raises(error):
            model.fit(*bad(kind))
    finally:
        if stopper:
            stopper.cancel()
    assert_same_outputs(outputs(model, X_query), before)
    # What the failing fit's first re-sampling step found differs from the good fit's.
    first_step = CLASSES[kind](quick(**{**fields, "n_rounds": 0})).fit(*bad(kind))
    assert before["n_init_reduced"] != first_step.n_init_reduced()


ADDRESS_SPACE = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, sys.argv[2])
    from estimator_fixtures import CLASSES, assert_same_outputs, outputs
    from test_fit_failures import data, quick

    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    kind = sys.argv[1]
    args = data(kind, n=300)
    model = CLASSES[kind](quick()).fit(*args)
    before = outputs(model, args[0][:7])
    base = address_space()
    seen = []
    # Ever more room, until the fit's worker threads (each with a stack of megabytes) can start.
    for extra in range(0, 400 * 2**20, 4 * 2**20):
        resource.setrlimit(resource.RLIMIT_AS, (base + extra, resource.RLIM_INFINITY))
        try:
            model.fit(args[0] * 2, *args[1:])
            seen.append("fitted")
            break
        except Exception as e:
            seen.append(f"{type(e).__name__}: {e}")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert_same_outputs(outputs(model, args[0][:7]), before)
    print(json.dumps(seen))
""")


@pytest.mark.parametrize("kind", KINDS)
def test_threads_that_cannot_start_are_a_memory_error_and_change_nothing(kind):
    child = subprocess.run([sys.executable, "-c", ADDRESS_SPACE, kind, os.path.dirname(__file__)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout)
    assert seen[-1] == "fitted"
    failures = seen[:-1]
    assert all(f.startswith("MemoryError: ") for f in failures), failures
    assert any(re.fullmatch(r"MemoryError: could not start 4 worker threads \(\d started\): .+", f)
               for f in failures), failures
