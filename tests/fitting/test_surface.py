"""Class tree, constructor options, the accept test and the module surface of
each library variant."""

import inspect

import numpy as np
import pytest

from vantrel._fitlib import build, clip_only, hardened, main

LIBS = [main, hardened, clip_only]


@pytest.mark.parametrize("lib", LIBS)
def test_class_tree_and_resolution_order(lib):
    names = lambda c: [k.__name__ for k in c.__mro__]  # noqa: E731
    assert names(lib.T2_Fit) == ["T2_Fit", "Exp_Fit", "Cos_Fit", "RowToRipe", "object"]
    assert names(lib.T2Envelope_Fit) == ["T2Envelope_Fit", "Exp_Fit", "Cos_Fit", "RowToRipe", "object"]
    assert names(lib.Rabi_Fit) == ["Rabi_Fit", "T2_Fit", "Exp_Fit", "Cos_Fit", "RowToRipe", "object"]
    assert names(lib.T1_Fit) == ["T1_Fit", "object"] and lib.T1_Fit.__doc__ == "A, T1"
    for cls in (lib.T2_Fit, lib.T2Envelope_Fit, lib.Rabi_Fit):
        assert cls.func is lib.Exp_Fit.func


@pytest.mark.parametrize("lib", LIBS)
def test_constructor_options(lib):
    assert vars(lib.T2_Fit()) == {"funcname": None, "responsetime": 100, "T1": 35000, "phi": 0, "envelopemethod": None}
    rabi = lib.Rabi_Fit()
    assert rabi.T1 == 20000 and rabi.phi == np.pi / 2
    assert vars(lib.T2Envelope_Fit()) == {"funcname": None}
    assert vars(lib.T1_Fit()) == {"T1_limt": 100000.0, "b_lim": 0.0}
    assert vars(lib.Cos_Fit()) == {"phi": None} and vars(lib.Exp_Fit("gauss")) == {"funcname": "gauss"}
    assert list(inspect.signature(lib.RowToRipe.fourier).parameters) == [
        "self", "x", "y", "axis", "detrend", "zeroPadding", "cycleExtension", "window", "printinfo",
    ]
    assert lib.func_willBeused["Expfunc"].__self__.funcname is None


def test_each_build_owns_its_classes():
    a, b = build("hardened", "pkg_a.optimize"), build("hardened", "pkg_b.optimize")
    assert a["Cos_Fit"] is not b["Cos_Fit"]
    assert a["Rabi_Fit"].__module__ == "pkg_a.optimize"
    assert list(a) == ["np", "Counter", "Iterable", "ls", "bh", "MyBounds", "RowToRipe", "Exp_Fit",
                       "func_willBeused", "Cos_Fit", "T1_Fit", "T2_Fit", "T2Envelope_Fit", "Rabi_Fit"]
    with pytest.raises(ValueError):
        build("nosuch")


def test_docstrings_by_variant():
    assert main.T2_Fit.__doc__ and "fitT2" in main.T2_Fit.__doc__
    assert main.T1_Fit.fitT1.__doc__.startswith("[fit T1 or 2d-T1]")
    assert main.T2_Fit.fitT2.__doc__.startswith("几个参数的限制范围还需要考究，A，T1，T2")
    assert "x: linear time array or sample_rate" in main.RowToRipe.fourier.__doc__
    for obj in (hardened.T2_Fit, hardened.T2Envelope_Fit, hardened.T1_Fit.fitT1, hardened.RowToRipe.fourier,
                hardened.RowToRipe.interpolate):
        assert obj.__doc__ is None
    assert hardened.RowToRipe.safe_log_data.__doc__ == "安全地处理取对数的数据，避免log(0)或log(负数)"


@pytest.mark.parametrize(
    "kwargs,x,want",
    [
        ({}, [1.1, -1.1], True),
        ({}, [1.1000001, 0], False),
        ({}, [np.nan, 0], False),
        ({"xmin": [np.nan, 0]}, [0, 0], False),
        ({"xmin": [-np.inf, 0], "xmax": [np.inf, 1]}, [-1e300, 0.5], True),
        ({"xmin": 0, "xmax": 1}, [0.2, 0.9, 1.0], True),
        ({"xmin": [0], "xmax": [1]}, [0.2, 1.5], False),
    ],
)
def test_mybounds_accept_test(kwargs, x, want):
    assert main.MyBounds(**kwargs)(x_new=np.array(x), f_new=1.0, x_old=None) is want


def test_mybounds_copies_its_bounds_and_needs_x_new():
    lo, hi = [0.0, 0.0], [1.0, 1.0]
    b = main.MyBounds(xmax=hi, xmin=lo)
    hi[0] = -5.0
    assert b(x_new=np.array([0.5, 0.5]))
    with pytest.raises(KeyError):
        b(f_new=1.0)
