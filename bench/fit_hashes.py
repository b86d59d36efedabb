"""Prints one hash per fit over a table of settings that picks every path of a fit.

A change that must keep every result bit for bit prints the same lines before and after, and on any
number of processors:

    .venv/bin/python bench/fit_hashes.py > before.txt            # on the old build
    .venv/bin/python bench/fit_hashes.py > after.txt             # on the new one
    taskset -c 0 .venv/bin/python bench/fit_hashes.py | diff - after.txt
    .venv/bin/python bench/fit_hashes.py --large                 # also fits of 5,000 to 200,000 rows
"""
import argparse
import hashlib

import numpy as np

import _tarnel_cpp as tc

KINDS = ("regressor", "classifier", "multiclass")
CLASSES = {"regressor": tc.CppTarnelRegressor, "classifier": tc.CppTarnelClassifier,
           "multiclass": tc.CppTarnelMulticlassClassifier}

SMALL = {"n_rounds": 60, "refit_interval": 10, "min_train_samples": 1500}
# (name, fields over SMALL, kinds)
SETTINGS = [
    ("defaults of a short fit", {}, KINDS),
    ("blocks", {"sample_block_n": 120}, KINDS),
    ("blocks, last left out, early stop", {"sample_block_n": 90, "leave_last_block_out": True,
                                           "convergence_tol": 0.05}, KINDS),
    ("plain boosting", {"d_geom_threshold": 10}, KINDS),
    ("no refits", {"refit_interval": 0}, KINDS),
    ("absolute error", {"loss": "absolute_error"}, ("regressor",)),
    ("positive class weight", {"pos_class_weight": 2.5}, ("classifier",)),
    ("centroid fps", {"reduce_method": "centroid_fps"}, KINDS),
    ("medoid fps", {"reduce_method": "medoid_fps"}, KINDS),
    ("stratified", {"reduce_method": "stratified"}, KINDS),
    ("orthant stratified", {"reduce_method": "orthant_stratified"}, KINDS),
    ("adaptive reduce ratio", {"adaptive_reduce_ratio": True, "variance_weighted": False}, KINDS),
    ("multivariate kde", {"generation_strategy": "multivariate_kde"}, KINDS),
    ("bootstrap", {"generation_strategy": "bootstrap"}, KINDS),
    ("copula", {"generation_strategy": "copula"}, KINDS),
    ("auto strategy", {"generation_strategy": "auto"}, KINDS),
    ("simplex mixup", {"generation_strategy": "simplex_mixup"}, KINDS),
    ("laplace", {"generation_strategy": "laplace"}, KINDS),
    ("expand ratio", {"expand_ratio": 0.5, "auto_expand": False}, KINDS),
    ("no expansion", {"auto_expand": False}, KINDS),
    ("bexo", {"partitioner": "bexo", "blend_cross_term": True}, KINDS),
    ("fastkolp", {"partitioner": "fastkolp"}, KINDS),
    ("pyramid bexo", {"partitioner": "pyramid_bexo", "y_geom_coupling": 0.5}, KINDS),
    ("selective target", {"selective_target": True, "selective_k_pairs": 50}, KINDS),
    ("corrections", {"syn_partition_correct": True, "residual_correct_lambda": 0.5}, KINDS),
    ("fixed y weight", {"adaptive_y_weight": False, "y_weight": 0.5}, KINDS),
    ("no noise estimate", {"auto_noise": False, "noise_guard": False}, KINDS),
    ("partitions and depth", {"kolp_n_partitions": 6, "kolp_min_samples_leaf": 8, "max_depth": 5,
                              "min_samples_leaf": 2, "n_bins": 20}, KINDS),
]


def make_data(kind, n, d, seed, missing=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    X[:, -1] = rng.integers(0, 4, size=n)  # a column of levels
    s = X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.3 * rng.normal(size=n)
    if missing:
        X[rng.random(size=X.shape) < missing] = np.nan
    if kind == "regressor":
        return [X, s]
    if kind == "classifier":
        return [X, (s > np.median(s)).astype(float)]
    return [X, np.eye(3)[np.digitize(s, np.quantile(s, [1 / 3, 2 / 3]))], np.array([1.0, 1.5, 0.8])]


def fit_hash(kind, fields, args):
    cfg = tc.TarnelConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    model = CLASSES[kind](cfg).fit(*args)
    X = args[0]
    h = hashlib.sha256()
    parts = [model.predict(X), model.X_z(), model.partition_ids(), np.array(model.feature_importances()),
             np.array([model.init_noise_modulation(), model.last_noise_modulation(), model.n_init_reduced(),
                       model.convergence_round(), model.n_train()], dtype=float)]
    if kind == "multiclass":
        parts += [model.predict_raw(X), model.train_predictions_multi()]
    else:
        parts += [model.train_predictions(), np.array(model.rho_trace()), np.array(model.yw_eff_trace())]
    if model.X_z().size:
        parts += [model.to_z(X[:50]), model.apply(X[:50])]
    for p in parts:
        h.update(np.ascontiguousarray(p).tobytes())
    return h.hexdigest()[:16]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--large", action="store_true", help="also fits of 5,000 to 200,000 rows, up to 300 wide")
    args = parser.parse_args()
    for name, fields, kinds in SETTINGS:
        for kind in kinds:
            print(f"{fit_hash(kind, {**SMALL, **fields}, make_data(kind, 400, 5, 1))}  {kind}: {name}")
    for kind in KINDS:
        print(f"{fit_hash(kind, SMALL, make_data(kind, 1200, 6, 2, missing=0.2))}  {kind}: missing cells")
    if args.large:
        for n, d, missing in ((30_000, 20, 0.0), (10_000, 100, 0.2), (200_000, 20, 0.0), (5_000, 300, 0.1)):
            for kind in KINDS:
                fields = {"n_rounds": 200} if kind == "multiclass" else {}
                print(f"{fit_hash(kind, fields, make_data(kind, n, d, 3, missing))}  {kind}: {n} x {d}, "
                      f"missing {missing}")


if __name__ == "__main__":
    main()
