"""An estimator that a subclass's __del__ or gc.get_objects() reaches before its construction
has finished, or after it failed: every use raises RuntimeError, nothing crashes or computes.

Each case runs in a subprocess, since without that guard they end by a signal.
"""

import json
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import gc, json, sys
    import numpy as np
    import avgspec.cwelcher as cw

    cls = getattr(cw, sys.argv[1])
    x = np.ones(64, cls is cw.CWelcher32 and np.float32 or np.float64)
    USES = {
        "Nft": lambda e: e.Nft, "Nout": lambda e: e.Nout, "Nstep": lambda e: e.Nstep,
        "Navg": lambda e: e.Navg, "rate": lambda e: e.rate, "f": lambda e: e.f,
        "is_complex": lambda e: e.is_complex, "psd": lambda e: e.psd(x),
        "cross": lambda e: e.cross(x, x),
    }

    def uses(e):
        out = {}
        for name, use in USES.items():
            try:
                use(e)
                out[name] = "worked"
            except Exception as exc:
                out[name] = f"{type(exc).__name__}: {exc}"
        return out

    seen = []

    class Sub(cls):
        def __del__(self):
            seen.append(uses(self))

    def half_built():
        return [o for o in gc.get_objects() if type(o) is Sub]

    class Threads(int):
        # compared with 1 while the object is being built
        def __eq__(self, other):
            for o in half_built():
                seen.append(uses(o))
            return int(self) == other
        __hash__ = int.__hash__

    class Rate:
        def __float__(self):
            for o in half_built():
                seen.append(uses(o))
            return 2.0

    case = sys.argv[2]
    kept = None
    try:
        if case == "bad-keyword":
            Sub(Nft=16, bogus=1)
        elif case == "hop-0":
            Sub(Nft=16, step=0)
        elif case == "bad-window":
            Sub(Nft=16, window="no-such-window")
        elif case == "during-threads":
            kept = Sub(Nft=16, threads=Threads(1))
        elif case == "during-rate":
            kept = Sub(Nft=16, rate=Rate(), threads=2)
    except Exception:
        pass
    gc.collect()
    # the object __del__ saw is still around; later uses refuse as well
    if kept is not None:
        seen.append({"after": uses(kept)["psd"]})
    print(json.dumps(seen))
""")

REFUSAL = "RuntimeError: the estimator was not constructed"


@pytest.mark.parametrize("cls", ["CWelcher", "CWelcher32"])
@pytest.mark.parametrize("case", ["bad-keyword", "hop-0", "bad-window", "during-threads",
                                  "during-rate"])
def test_unconstructed_estimator_refuses_every_use(cls, case):
    result = subprocess.run([sys.executable, "-c", SCRIPT, cls, case], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    seen = json.loads(result.stdout)
    refusals = [s for s in seen if "after" not in s]
    assert refusals, "the half-built object was never reached"
    for s in refusals:
        assert s == {name: REFUSAL for name in s}, s
    # a construction that succeeded after the callback gives an estimator that works
    assert all(s["after"] == "worked" for s in seen if "after" in s)
