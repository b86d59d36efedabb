"""Fits and queries next to other Python threads, and in children made by fork."""
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _tarnel_cpp as tc

CHILD_TIMEOUT = 180


def make_data(n=400, d=6, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.2 * rng.normal(size=n)
    return X, y


def small_config(n_rounds=20, seed=0):
    cfg = tc.TarnelConfig()
    cfg.n_rounds = n_rounds
    cfg.refit_interval = 5
    cfg.min_train_samples = 600  # synthetic rows at every step: the expander's pool is used
    cfg.n_bins = 32
    cfg.random_state = seed
    return cfg


def fitted_state(model, X):
    """Everything a fitted regressor shows, as bytes."""
    return [model.predict(X).tobytes(), model.train_predictions().tobytes(), model.X_z().tobytes(),
            model.partition_ids().tobytes(), repr(model.feature_importances())]


def run_script(code):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=CHILD_TIMEOUT)
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout.split()


def test_other_threads_run_during_a_fit():
    X, y = make_data(2000, 8)
    model = tc.CppTarnelRegressor(small_config(n_rounds=150))
    ticks = 0
    done = threading.Event()

    def tick():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        model.fit(X, y)
    finally:
        done.set()
        ticker.join()
    assert model.is_fitted()
    assert ticks >= 5


def test_fits_of_two_models_in_two_threads_match_fits_alone():
    data = [make_data(400, 6, seed) for seed in (1, 2)]
    cfgs = [small_config(seed=3), small_config(seed=4)]
    cfgs[1].reduce_method = "stratified"
    alone = []
    for cfg, (X, y) in zip(cfgs, data):
        alone.append(fitted_state(tc.CppTarnelRegressor(cfg).fit(X, y), X))

    for _ in range(2):
        models = [tc.CppTarnelRegressor(cfg) for cfg in cfgs]
        barrier = threading.Barrier(2)
        errors = []

        def fit(i):
            try:
                barrier.wait()
                models[i].fit(*data[i])
            except BaseException as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=fit, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        for i in range(2):
            assert fitted_state(models[i], data[i][0]) == alone[i]


def test_multiclass_fits_in_two_threads_match_fits_alone():
    X, y = make_data(300, 5, 5)
    Y = np.zeros((len(y), 3))
    Y[np.arange(len(y)), np.digitize(y, [-0.5, 0.5])] = 1.0
    w = np.ones(3)
    alone = tc.CppTarnelMulticlassClassifier(small_config()).fit(X, Y, w).predict_raw(X)
    models = [tc.CppTarnelMulticlassClassifier(small_config()) for _ in range(2)]
    threads = [threading.Thread(target=m.fit, args=(X, Y, w)) for m in models]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for m in models:
        assert m.predict_raw(X).tobytes() == alone.tobytes()


def test_predict_during_a_fit_of_the_same_model_sees_a_whole_model():
    X_old, y_old = make_data(300, 6, 7)
    X_new, y_new = make_data(1500, 6, 8)
    X_q = make_data(200, 6, 9)[0]
    old = tc.CppTarnelRegressor(small_config()).fit(X_old, y_old).predict(X_q).tobytes()
    # A model refitted keeps its configuration: the new fit is the same model's, on new data.
    new = tc.CppTarnelRegressor(small_config()).fit(X_new, y_new).predict(X_q).tobytes()
    assert old != new

    model = tc.CppTarnelRegressor(small_config()).fit(X_old, y_old)
    started = threading.Event()
    errors = []

    def refit():
        try:
            started.set()
            model.fit(X_new, y_new)
        except BaseException as e:  # reported below
            errors.append(e)

    fitter = threading.Thread(target=refit)
    fitter.start()
    started.wait()
    seen = []
    while fitter.is_alive() or not seen:
        seen.append(model.predict(X_q).tobytes())
        assert repr(model) == "<CppTarnelRegressor fitted=True>"
    fitter.join()
    assert not errors
    assert all(s in (old, new) for s in seen)
    assert model.predict(X_q).tobytes() == new


def test_interrupt_stops_a_fit_and_keeps_the_old_model():
    # In a child of its own: the interrupt goes to the main thread, and a fit it fails to stop ends
    # long after the timer, so the child reports it instead of hanging.
    out = run_script("""
        import _thread, threading
        import numpy as np
        import _tarnel_cpp as tc
        rng = np.random.default_rng(0)
        cfg = tc.TarnelConfig()
        cfg.n_rounds = 3000
        cfg.d_geom_threshold = 3  # the first fit, on two columns, boosts plainly and is quick
        model = tc.CppTarnelRegressor(cfg)
        X = rng.normal(size=(40, 2))
        model.fit(X, X[:, 0] + np.sin(X[:, 1]))
        before = [model.predict(X).tobytes(), repr(model), model.n_train()]
        big = rng.normal(size=(60000, 10))
        timer = threading.Timer(0.3, _thread.interrupt_main)
        timer.start()
        try:
            model.fit(big, big[:, 0] + np.sin(big[:, 1]))
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        timer.join()
        print([model.predict(X).tobytes(), repr(model), model.n_train()] == before)
    """)
    assert out == ["interrupted", "True"]


FORK_SCRIPT = """
    import multiprocessing as mp
    import os, pickle, sys
    import numpy as np
    import _tarnel_cpp as tc

    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 6))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2]
    Y = np.zeros((len(y), 3))
    Y[np.arange(len(y)), np.digitize(y, [-0.5, 0.5])] = 1.0

    def config():
        cfg = tc.TarnelConfig()
        cfg.n_rounds = 20
        cfg.refit_interval = 5
        cfg.min_train_samples = 600
        cfg.n_bins = 32
        return cfg

    def fit_all():
        r = tc.CppTarnelRegressor(config()).fit(X, y)
        c = tc.CppTarnelClassifier(config()).fit(X, (y > 0).astype(float))
        m = tc.CppTarnelMulticlassClassifier(config()).fit(X, Y, np.ones(3))
        return r, c, m

    def results(models):
        r, c, m = models
        return [r.predict(X).tobytes(), r.X_z().tobytes(), r.apply(X).tobytes(), r.to_z(X).tobytes(),
                c.predict_proba(X).tobytes(), m.predict_raw(X).tobytes(), m.train_predictions_multi().tobytes()]

    def in_child(_):
        fresh = results(fit_all())
        kept = results(parent_models)
        # Refitting and deleting the parent's models lets go of the pools they inherited.
        for model, args in zip(parent_models, [(X, y), (X, (y > 0).astype(float)), (X, Y, np.ones(3))]):
            model.fit(*args)
        refit = results(parent_models)
        return fresh, kept, refit

    parent_models = list(fit_all())
    expected = results(parent_models)

    def check(got):
        return all(part == expected for part in got)

    how = sys.argv[1]
    if how == "os.fork":
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                payload = pickle.dumps(in_child(None))
                del parent_models[:]
            except BaseException as e:
                payload = pickle.dumps(repr(e))
            with os.fdopen(write_end, "wb") as f:
                f.write(payload)
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            got = pickle.loads(f.read())
        os.waitpid(pid, 0)
        print(check(got))
    else:
        with mp.get_context("fork").Pool(2) as pool:
            got = pool.map(in_child, range(2))
        print(all(check(g) for g in got))
    # The parent's pools are still its own.
    print(results(fit_all()) == expected)
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_fit_and_predict_in_a_forked_child_match_the_parent(how):
    code = textwrap.dedent(FORK_SCRIPT)
    res = subprocess.run([sys.executable, "-c", code, how], capture_output=True, text=True,
                         timeout=CHILD_TIMEOUT)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.split() == ["True", "True"], res.stdout + res.stderr


def test_fork_while_another_thread_fits_leaves_the_child_free():
    # The fitting thread holds its model's lock at the fork; in the child that lock is made afresh.
    out = run_script("""
        import os, threading, time, warnings
        import numpy as np
        import _tarnel_cpp as tc
        warnings.simplefilter("ignore", DeprecationWarning)
        rng = np.random.default_rng(0)
        big = rng.normal(size=(20000, 10))
        X = rng.normal(size=(300, 5))
        y = np.sin(X[:, 0]) + X[:, 1]
        cfg = tc.TarnelConfig()
        cfg.n_rounds = 300
        busy = tc.CppTarnelRegressor(cfg)
        fitter = threading.Thread(target=busy.fit, args=(big, big[:, 0] + np.sin(big[:, 1])))
        fitter.start()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                state = repr(busy)
                busy.fit(X, y)
                other = tc.CppTarnelRegressor(cfg).fit(X, y)
                code = 0 if (state in ("<CppTarnelRegressor fitted=False>", "<CppTarnelRegressor fitted=True>")
                             and busy.predict(X).tobytes() == other.predict(X).tobytes()) else 1
                del busy
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        fitter.join()
        print(os.waitstatus_to_exitcode(status), busy.is_fitted())
    """)
    assert out == ["0", "True"]
