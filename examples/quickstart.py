"""Fit the three Tarnel estimators on data made here and print what they learned.

Run with `make demo`, or `.venv/bin/python examples/quickstart.py` once the
module is installed into .venv.
"""

import time

import numpy as np

import _tarnel_cpp as tc


def regression_data(rng, n, d=8):
    X = rng.normal(size=(n, d))
    signal = np.sin(2.0 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.abs(X[:, 3])
    return X, signal + 0.3 * rng.normal(size=n)


def two_class_data(rng, n, d=8):
    X = rng.normal(size=(n, d))
    logit = 2.0 * X[:, 0] * X[:, 1] + np.cos(2.0 * X[:, 2]) - 0.5
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * logit))).astype(np.float64)
    return X, y


def three_class_data(rng, n, d=6):
    X = rng.normal(size=(n, d))
    radius = np.hypot(X[:, 0], X[:, 1])
    labels = np.digitize(radius + 0.2 * rng.normal(size=n), [0.9, 1.6])
    return X, labels


def split(X, y, n_train):
    return X[:n_train], y[:n_train], X[n_train:], y[n_train:]


def timed_fit(model, *args):
    start = time.perf_counter()
    model.fit(*args)
    return time.perf_counter() - start


def describe(model, seconds):
    return (f"fit {seconds:.2f}s, noise modulation {model.init_noise_modulation():.3f} "
            f"(last {model.last_noise_modulation():.3f}), kept {model.n_init_reduced()} "
            f"of {model.n_train()} rows, {len(model.partition_ids())} rows partitioned")


def log_loss(p, y):
    p = np.clip(p, 1e-12, 1.0 - 1e-12)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def main():
    rng = np.random.default_rng(7)
    print(f"{tc.__doc__}")
    print(f"Every estimator runs with the default configuration: {tc.TarnelConfig()!r}\n")

    X, y = regression_data(rng, 4000)
    Xtr, ytr, Xte, yte = split(X, y, 3000)
    reg = tc.CppTarnelRegressor()
    seconds = timed_fit(reg, Xtr, ytr)
    mse = float(np.mean((reg.predict(Xte) - yte) ** 2))
    base = float(np.mean((ytr.mean() - yte) ** 2))
    print("Regression  sin(2 x0) + x1 x2 + |x3| / 2 + noise")
    print(f"  held-out MSE {mse:.4f}  (predicting the mean: {base:.4f})")
    print(f"  {describe(reg, seconds)}\n")

    X, y = two_class_data(rng, 4000)
    Xtr, ytr, Xte, yte = split(X, y, 3000)
    clf = tc.CppTarnelClassifier()
    seconds = timed_fit(clf, Xtr, ytr)
    proba = clf.predict_proba(Xte)[:, 1]
    accuracy = float(np.mean(clf.predict(Xte) == yte))
    majority = float(max(yte.mean(), 1.0 - yte.mean()))
    print("Two classes  logit 2 x0 x1 + cos(2 x2) - 1/2")
    print(f"  held-out accuracy {accuracy:.3f}  (majority class: {majority:.3f})")
    print(f"  held-out log-loss {log_loss(proba, yte):.4f}  "
          f"(constant rate: {log_loss(np.full_like(yte, ytr.mean()), yte):.4f})")
    print(f"  {describe(clf, seconds)}\n")

    X, labels = three_class_data(rng, 3000)
    Y = np.eye(3)[labels]
    Xtr, Ytr, Xte, lte = X[:2200], Y[:2200], X[2200:], labels[2200:]
    mc = tc.CppTarnelMulticlassClassifier()
    seconds = timed_fit(mc, Xtr, Ytr, np.ones(3))
    accuracy = float(np.mean(mc.predict(Xte) == lte))
    majority = float(np.max(np.bincount(lte, minlength=3)) / len(lte))
    print("Three classes  rings of radius |(x0, x1)| at 0.9 and 1.6")
    print(f"  held-out accuracy {accuracy:.3f}  (majority class: {majority:.3f})")
    print(f"  {describe(mc, seconds)}")
    print(f"  {mc!r}")


if __name__ == "__main__":
    main()
