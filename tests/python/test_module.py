import importlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import types

import numpy as np
import pytest

from conftest import ESTIMATOR_NAMES

DOC = "Tarnel C++ backend \u2014 geometry-aware gradient boosting"
TIMING_DOC = "Enable/disable per-call timing prints inside variance_ordered()."


def present_estimators(tc):
    present = [n for n in ESTIMATOR_NAMES if hasattr(tc, n)]
    # The three classes are registered together or not at all.
    assert present in ([], list(ESTIMATOR_NAMES))
    return present


def run_python(code, env=None, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=60)


def test_docstring(tc):
    assert tc.__doc__ == DOC
    assert len(tc.__doc__) == 53
    assert tc.__doc__[19] == "\u2014"
    assert tc.__doc__.encode("utf-8").count(b"\xe2\x80\x94") == 1


def test_public_names_and_their_order(tc):
    standard = set(vars(types.ModuleType("x"))) | {"__file__"}
    own = [k for k in vars(tc) if k not in standard]
    assert own == ["variance_ordered_enable_timing", "TarnelConfig", *present_estimators(tc)]
    assert tc.__name__ == "_tarnel_cpp"
    for name in own[1:]:
        assert getattr(tc, name).__module__ == "_tarnel_cpp"


def test_reimport_gives_the_cached_module(tc):
    classes = {n: getattr(tc, n) for n in ("TarnelConfig", *present_estimators(tc))}
    function = tc.variance_ordered_enable_timing
    saved = sys.modules.pop("_tarnel_cpp")
    try:
        again = importlib.import_module("_tarnel_cpp")
    finally:
        sys.modules["_tarnel_cpp"] = saved
    assert again is tc
    assert again.variance_ordered_enable_timing is function
    for name, cls in classes.items():
        assert getattr(again, name) is cls


def test_timing_function_signature(tc):
    f = tc.variance_ordered_enable_timing
    assert f.__doc__.splitlines()[0] == "variance_ordered_enable_timing(enable: bool) -> None"
    assert f.__doc__.rstrip().endswith(TIMING_DOC)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(True),
        lambda f: f(False),
        lambda f: f(enable=0),
        lambda f: f(None),
        lambda f: f(0.0),
        lambda f: f(3),
        lambda f: f(np.bool_(True)),
        lambda f: f(np.float64(0.0)),
        lambda f: f(np.int32(1)),
        lambda f: f(np.array([True])),
    ],
    ids=["True", "False", "kw0", "None", "0.0", "3", "np_bool", "np_float", "np_int", "array1"],
)
def test_timing_switch_accepts(tc, timing_off, call):
    assert call(tc.variance_ordered_enable_timing) is None


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f("yes"),
        lambda f: f(""),
        lambda f: f([1]),
        lambda f: f(np.array([True, False])),
        lambda f: f(),
        lambda f: f(True, True),
        lambda f: f(flag=True),
        lambda f: f(True, enable=True),
    ],
    ids=["str", "empty_str", "list", "array2", "no_arg", "two_args", "bad_kw", "repeated"],
)
def test_timing_switch_refuses(tc, timing_off, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(tc.variance_ordered_enable_timing)


def timing_lines(tc, capfd):
    """Runs a small fit whose row selection ranks exactly; returns the timing lines it printed."""
    cfg = tc.TarnelConfig()
    cfg.n_rounds = 2
    cfg.auto_noise = False
    cfg.auto_expand = False
    cfg.reduce_ratio = 0.1
    cfg.reduce_method = "variance"
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] - X[:, 1] ** 2
    capfd.readouterr()
    tc.CppTarnelRegressor(cfg).fit(X, y)
    out = capfd.readouterr().out
    return [line for line in out.splitlines() if line.startswith("  VO n=")]


def test_timing_switch_reaches_the_selection(tc, timing_off, capfd):
    if not present_estimators(tc):
        pytest.skip("needs the estimator classes")
    f = tc.variance_ordered_enable_timing
    f(True)
    with pytest.raises(TypeError):
        f("off")
    assert timing_lines(tc, capfd)
    f(enable=0)
    with pytest.raises(TypeError):
        f(np.array([True, True]))
    assert timing_lines(tc, capfd) == []
    f(np.bool_(True))
    assert timing_lines(tc, capfd)
    f(None)
    assert timing_lines(tc, capfd) == []


REPO = pathlib.Path(__file__).resolve().parents[2]


def test_module_is_built_for_the_one_python_the_package_admits(tc):
    # The build pins one minor version and the package metadata must admit exactly that one: a bump of
    # either alone would install a module the interpreter refuses, or refuse one it would take.
    pinned = re.search(r"find_package\(Python (\d+)\.(\d+) EXACT", (REPO / "CMakeLists.txt").read_text())
    major, minor = map(int, pinned.groups())
    requires = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["requires-python"]
    assert requires == f">={major}.{minor},<{major}.{minor + 1}"
    assert sys.version_info[:2] == (major, minor)
    # Tagged with this interpreter's ABI, so that no other one picks it up.
    assert os.path.basename(tc.__file__) == "_tarnel_cpp" + sysconfig.get_config_var("EXT_SUFFIX")


# --- import machinery, each case in a fresh interpreter ---------------------------------------

def module_dir(tc):
    return os.path.dirname(tc.__file__)


def test_subinterpreter_import_is_refused(tc):
    res = run_python(f"""
        import sys
        try:
            import _interpreters
        except ImportError:
            print("NOINTERP"); sys.exit(0)
        interp = _interpreters.create()
        err = _interpreters.run_string(interp, "import sys; sys.path.insert(0, {module_dir(tc)!r}); "
                                               "import _tarnel_cpp")
        _interpreters.destroy(interp)
        print(err.type.__name__ if err else "loaded")
        print(err.msg if err else "")
        import _tarnel_cpp
        print(_tarnel_cpp.TarnelConfig().loss)
    """)
    assert res.returncode == 0, res.stderr
    if res.stdout.startswith("NOINTERP"):
        pytest.skip("no sub-interpreter support")
    assert res.stdout.splitlines() == [
        "ImportError", "module _tarnel_cpp does not support loading in subinterpreters",
        "squared_error",
    ]


def test_failed_body_leaves_no_module(tc, tmp_path):
    # The same binary imported under a second name runs the body again, and the second
    # registration of the native type fails.
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(tc.__file__, pkg / os.path.basename(tc.__file__))
    res = run_python(f"""
        import sys
        sys.path[:0] = [{module_dir(tc)!r}, {str(tmp_path)!r}]
        import _tarnel_cpp
        for attempt in range(2):
            try:
                import pkg._tarnel_cpp
            except ImportError as e:
                print(type(e).__name__, "TarnelConfig" in str(e) and "already registered" in str(e))
            else:
                print("loaded")
            print("pkg._tarnel_cpp" in sys.modules)
        print(repr(_tarnel_cpp.TarnelConfig()))
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "ImportError True", "False", "ImportError True", "False",
        "<TarnelConfig n_rounds=1000 lr=0.200000 max_depth=3>",
    ]


# --- objects at the edge: pickling, objects whose __init__ never ran --------------------------

ALL_CLASSES = ("TarnelConfig", *ESTIMATOR_NAMES)

# Each runs in a child: the old protocols once aborted the interpreter, and an object whose __init__
# never ran was read as uninitialised memory. The child prints what every call raised.
EDGE_CHILD = textwrap.dedent("""
    import copy, json, pickle, sys
    import numpy as np
    import _tarnel_cpp as tc
    mode, name, estimators = sys.argv[1], sys.argv[2], sys.argv[3:]
    cls = getattr(tc, name)
    calls = {}
    if mode == "pickling":
        obj = cls()
        calls = {f"protocol {p}": (lambda p=p: pickle.dumps(obj, protocol=p))
                 for p in range(pickle.HIGHEST_PROTOCOL + 1)}
        calls.update({"__reduce__": obj.__reduce__, "__reduce_ex__(0)": lambda: obj.__reduce_ex__(0),
                      "__reduce_ex__(1)": lambda: obj.__reduce_ex__(1), "copy": lambda: copy.copy(obj),
                      "deepcopy": lambda: copy.deepcopy(obj),
                      "uninitialised": lambda: pickle.dumps(cls.__new__(cls), protocol=0)})
    else:
        # Every member of an object made by __new__ alone, with arguments it would accept.
        obj = cls.__new__(cls)
        X = np.zeros((4, 3))
        arguments = {"fit": (X, np.zeros(4)) if name != "CppTarnelMulticlassClassifier"
                     else (X, np.eye(2)[[0, 1, 0, 1]], np.ones(2)),
                     "predict": (X,), "predict_proba": (X,), "predict_raw": (X,), "to_z": (X,), "apply": (X,)}
        for member_name, member in vars(cls).items():
            if isinstance(member, property):
                calls[member_name + " get"] = lambda m=member_name: getattr(obj, m)
                calls[member_name + " set"] = lambda m=member_name: setattr(obj, m, getattr(cls(), m))
            elif not member_name.startswith("_") or member_name == "__repr__":
                calls[member_name] = lambda m=member_name: getattr(obj, m)(*arguments.get(m, ()))
        if cls is tc.TarnelConfig:
            calls.update({f"as the cfg of {e}": (lambda e=e: getattr(tc, e)(obj)) for e in estimators})
    out = {}
    for call_name, call in calls.items():
        try:
            call()
            out[call_name] = "no error"
        except Exception as e:
            out[call_name] = f"{type(e).__name__}: {e}"
    print(json.dumps(out))
""")


def edge_outcomes(mode, name):
    child = subprocess.run([sys.executable, "-c", EDGE_CHILD, mode, name, *ESTIMATOR_NAMES], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_no_protocol_pickles_and_the_process_lives_on(name):
    got = edge_outcomes("pickling", name)
    assert len(got) == 12
    want = f"TypeError: cannot pickle '_tarnel_cpp.{name}' object"
    assert got == {route: want for route in got}


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_an_object_whose_init_never_ran_refuses_every_member(name):
    got = edge_outcomes("uninitialised", name)
    assert len(got) >= (75 if name == "TarnelConfig" else 17)
    want = f"TypeError: _tarnel_cpp.{name}.__init__() was never called on this object"
    assert got == {member: want for member in got}
