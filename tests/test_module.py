"""Loading avgspec.cwelcher: namespace, re-import, pickling refusal and the import guards."""

import builtins
import copy
import importlib
import pickle
import subprocess
import sys
import textwrap
import traceback
import types

import numpy
import pytest
import scipy.signal

import avgspec
import avgspec.cwelcher as cwelcher
from avgspec.cwelcher import CWelcher, CWelcher32

TYPES = [pytest.param(CWelcher, id="CWelcher"), pytest.param(CWelcher32, id="CWelcher32")]
PICKLING_NAMES = {"__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
                  "__getnewargs__", "__getnewargs_ex__", "__copy__", "__deepcopy__"}


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter outside the source tree."""
    def run(code, *options):
        return subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=300)
    return run


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


# ---- namespace ---------------------------------------------------------------------------

def test_namespace_holds_the_types_numpy_signal_and_test():
    public = {name for name in vars(cwelcher) if not name.startswith("__")}
    assert public == {"CWelcher", "CWelcher32", "numpy", "signal"}
    assert cwelcher.numpy is numpy
    assert cwelcher.signal is scipy.signal
    assert cwelcher.__test__ == {} and type(cwelcher.__test__) is dict
    assert cwelcher.__doc__ is None
    assert cwelcher.__builtins__ is builtins
    assert cwelcher.__name__ == "avgspec.cwelcher"
    assert cwelcher.__package__ == "avgspec"
    assert cwelcher.__file__ == cwelcher.__spec__.origin
    assert not hasattr(cwelcher, "__path__")


def test_package_reexports_the_types():
    assert avgspec.CWelcher is CWelcher and avgspec.CWelcher32 is CWelcher32
    assert avgspec.__doc__


@pytest.mark.parametrize("cls, name", [(CWelcher, "CWelcher"), (CWelcher32, "CWelcher32")])
def test_type_names(cls, name):
    assert cls.__name__ == name
    assert cls.__module__ == "avgspec.cwelcher"
    assert f"{cls.__module__}.{cls.__qualname__}" == f"avgspec.cwelcher.{name}"


def test_reimport_returns_the_same_module_without_running_it_again(monkeypatch):
    stand_in = types.SimpleNamespace()
    monkeypatch.setattr(cwelcher, "numpy", stand_in)
    monkeypatch.delitem(sys.modules, "avgspec.cwelcher")
    again = importlib.import_module("avgspec.cwelcher")
    assert again is cwelcher
    assert cwelcher.numpy is stand_in  # the body did not run again
    assert importlib.reload(cwelcher) is cwelcher


def test_dtype_default_is_taken_at_import_and_compared_at_call_time(monkeypatch):
    # The estimators reach numpy through the module global; the default dtype was fixed at
    # import, while the type it is compared with is looked up at each call.
    fake = types.SimpleNamespace(float64=numpy.float32, float32=numpy.float32)
    monkeypatch.setattr(cwelcher, "numpy", fake)
    with pytest.raises(RuntimeError, match="^This Welcher only supports 64 bit floats$"):
        CWelcher(16, window="box")
    assert CWelcher(16, window="box", dtype=numpy.float32).Nft == 16


# ---- pickling refusal ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", TYPES)
def test_type_dict_holds_only_the_two_refusals(cls):
    assert PICKLING_NAMES & set(vars(cls)) == {"__reduce__", "__setstate__"}


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("attempt, method", [
    pytest.param(pickle.dumps, "__reduce__", id="pickle"),
    pytest.param(copy.copy, "__reduce__", id="copy"),
    pytest.param(copy.deepcopy, "__reduce__", id="deepcopy"),
    pytest.param(lambda obj: obj.__setstate__({}), "__setstate__", id="setstate"),
])
def test_pickling_is_refused(cls, attempt, method):
    obj = cls(256)
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$") as e:
        attempt(obj)
    assert entry_names(e)[-1] == f"avgspec.cwelcher.{cls.__name__}.{method}"


# ---- guards, in fresh interpreters -----------------------------------------------------------

def test_import_succeeds_with_warnings_as_errors(run_python):
    # the running interpreter is the one the module was built for: no version warning
    done = run_python("import avgspec.cwelcher", "-W", "error::RuntimeWarning")
    assert done.returncode == 0, done.stderr


SUBINTERPRETER = """
    import sys, pathlib
    import avgspec.cwelcher
    report = pathlib.Path("report.txt").resolve()
    try:
        import _interpreters as interpreters
        iid = interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        try:
            iid = interpreters.create(isolated=False)
        except TypeError:
            iid = interpreters.create()
    code = "\\n".join([
        "import sys",
        f"sys.path[:] = {sys.path!r}",
        "try:",
        "    import avgspec.cwelcher",
        "    text = 'imported'",
        "except ImportError as e:",
        "    text = 'ImportError: ' + str(e)",
        f"open({str(report)!r}, 'w').write(text)",
    ])
    interpreters.run_string(iid, code)
    interpreters.destroy(iid)
    print(report.read_text())
    import numpy
    w = avgspec.cwelcher.CWelcher(8, window="box")
    print(w.psd(numpy.ones(8))[0])
"""


def test_second_interpreter_is_refused_and_the_first_module_stays_intact(run_python):
    done = run_python(SUBINTERPRETER)
    assert done.returncode == 0, done.stderr
    refusal, value = done.stdout.splitlines()
    assert refusal == ("ImportError: Interpreter change detected - this module can only be "
                       "loaded into one interpreter per process.")
    assert float(value) == 8.0


REINITIALISATION = """
    import glob, importlib.util, os
    package = importlib.util.find_spec("avgspec").submodule_search_locations[0]
    path, = glob.glob(os.path.join(package, "cwelcher*.so"))
    spec = importlib.util.spec_from_file_location("avgspec.cwelcher", path)
    first = spec.loader.create_module(spec)
    second = spec.loader.create_module(spec)
    assert first is not second
    spec.loader.exec_module(first)
    spec.loader.exec_module(first)  # the same module again: nothing happens
    try:
        spec.loader.exec_module(second)
    except RuntimeError as e:
        print(e)
    print(spec.loader.create_module(spec) is first, first.CWelcher(4).Nft)
"""


def test_executing_a_second_module_object_is_refused(run_python):
    done = run_python(REINITIALISATION)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "Module 'cwelcher' has already been imported. Re-initialisation is not supported.",
        "True 4",
    ]


WITHOUT_SCIPY = """
    import sys, traceback

    class NoScipy:
        def find_spec(self, name, path=None, target=None):
            if name == "scipy" or name.startswith("scipy."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    blocker = NoScipy()
    sys.meta_path.insert(0, blocker)
    try:
        import avgspec.cwelcher
    except ModuleNotFoundError as e:
        print(type(e).__name__, e.name)
        print([f.name for f in traceback.extract_tb(e.__traceback__)].count("init avgspec.cwelcher"))
    sys.meta_path.remove(blocker)
    import avgspec.cwelcher
    import numpy
    print(avgspec.cwelcher.CWelcher(4).psd(numpy.ones(4))[0], avgspec.cwelcher.signal.__name__)
"""


def test_import_without_scipy_fails_and_a_later_import_succeeds(run_python):
    done = run_python(WITHOUT_SCIPY)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ModuleNotFoundError scipy", "1", "4.0 scipy.signal"]
