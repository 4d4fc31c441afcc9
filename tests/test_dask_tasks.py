"""The dask path's tasks: small chunks grouped into runs that each make one task, a tree that
joins consecutive runs and computes the segments across their borders, and the numbers of the
in-memory call whatever the runs. Run in this process (dask's synchronous scheduler); the
cluster tests in test_dask.py run the same graphs on worker processes."""

import numpy as np
import pytest
import scipy.signal
from hypothesis import given, settings, strategies as st

da = pytest.importorskip("dask.array")

import dask  # noqa: E402

import avgspec  # noqa: E402
import avgspec._dask as adask  # noqa: E402

RTOL = {np.float64: 1e-12, np.float32: 1e-5}


def close(actual, expected, dtype):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    scale = max(np.max(np.abs(expected), initial=0.0), 1e-12)
    assert np.max(np.abs(actual - expected), initial=0.0) <= RTOL[dtype] * scale


def computed(a):
    with dask.config.set(scheduler="sync"):
        return a.compute()


@st.composite
def cases(draw):
    nperseg = draw(st.integers(1, 48))
    noverlap = draw(st.integers(0, nperseg - 1))
    n = draw(st.integers(nperseg, 12 * nperseg + 40))
    cuts = sorted(set(draw(st.lists(st.integers(1, max(1, n - 1)), max_size=14))) - {n})
    edges = [0, *cuts, n]
    return dict(n=n, nperseg=nperseg, noverlap=noverlap,
                chunks=tuple(b - a for a, b in zip(edges, edges[1:])),
                # 1: every run as short as a segment allows, so that nearly every segment
                # border is a run border; 60: runs of a few chunks; the default: one run
                task_values=draw(st.sampled_from([1, 60, adask.TASK_VALUES])),
                detrend=draw(st.sampled_from(["constant", "linear", False])),
                dtype=draw(st.sampled_from([np.float64, np.float32])))


@given(case=cases())
@settings(max_examples=150, deadline=None)
def test_runs_and_their_borders_give_the_in_memory_numbers(case):
    rng = np.random.default_rng(case["n"])
    x = rng.standard_normal((2, case["n"])).astype(case["dtype"])
    y = (0.3 * x + rng.standard_normal(x.shape)).astype(case["dtype"])
    kw = dict(nperseg=case["nperseg"], noverlap=case["noverlap"], detrend=case["detrend"])
    lazy = [da.from_array(a, chunks=(1, case["chunks"])) for a in (x, y)]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(adask, "TASK_VALUES", case["task_values"])
        _, P, counts = avgspec.welch(lazy[0], return_counts=True, **kw)
        _, Pxy = avgspec.csd(*lazy, **kw)
    dtype = np.float64 if case["dtype"] == np.float64 else np.float32
    _, P_mem, counts_mem = avgspec.welch(x, return_counts=True, **kw)
    np.testing.assert_array_equal(computed(counts), counts_mem)
    close(computed(P), P_mem, dtype)
    close(computed(Pxy), scipy.signal.csd(x.astype(np.float64), y.astype(np.float64), **kw)[1],
          dtype)


@pytest.mark.parametrize("task_values", [1, 700])
def test_matrix_and_gaps_across_run_borders(monkeypatch, task_values):
    monkeypatch.setattr(adask, "TASK_VALUES", task_values)
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3, 3000))
    chunks = ((3,), (250, 1, 399, 350, 1000, 1000))
    kw = dict(nperseg=128, noverlap=96)
    _, S = avgspec.csd_matrix(da.from_array(x, chunks=chunks), **kw)
    S = computed(S)
    for i, j in [(0, 0), (0, 2), (2, 1)]:
        close(S[i, j], scipy.signal.csd(x[i], x[j], **kw)[1], np.float64)
    x[1, [249, 250, 651]] = np.nan  # at run borders and inside a run
    omit = dict(kw, nan_policy="omit", return_counts=True)
    _, P, counts = avgspec.welch(da.from_array(x, chunks=chunks), **omit)
    _, P_mem, counts_mem = avgspec.welch(x, **omit)
    np.testing.assert_array_equal(computed(counts), counts_mem)
    close(computed(P), P_mem, np.float64)


def tasks_added(result, *inputs):
    """The tasks of `result`'s graph that are not the inputs' own."""
    graph = dict(result.__dask_graph__())
    return len(graph) - sum(len(dict(a.__dask_graph__())) for a in inputs)


def test_small_chunks_are_grouped_into_runs_of_a_task_each(monkeypatch):
    monkeypatch.setattr(adask, "TASK_VALUES", 1 << 13)
    x = da.zeros((2, 1 << 16), chunks=(2, 1 << 8))      # 256 chunks of 512 values
    _, P = avgspec.welch(x, nperseg=256)
    # 16 runs of 2^12 samples (2^13 values), 3 tasks joining them; the plan, the finish
    # and its output
    assert tasks_added(P, x) == 16 + 3 + 3
    close(computed(P), np.zeros((2, 129)), np.float64)


def test_large_chunks_are_a_task_each_on_that_chunk_alone(monkeypatch):
    monkeypatch.setattr(adask, "TASK_VALUES", 1 << 12)
    x = da.zeros(1 << 16, chunks=1 << 13)
    _, P = avgspec.welch(x, nperseg=256)
    graph = dict(P.__dask_graph__())
    leaves = [k for k in graph if isinstance(k, tuple) and k[0].startswith("avgspec-leaf-")]
    assert len(leaves) == 8
    for k in leaves:
        # no chunk travels to another chunk's task: only the pieces of a segment do
        blocks = graph[k][4]
        assert blocks == [(x.name, k[-1])]
    assert tasks_added(P, x) == 8 + 1 + 3


def test_an_array_with_time_last_is_read_without_a_task_per_chunk():
    x = da.zeros((2, 1 << 14), chunks=(1, 1 << 10))
    _, P = avgspec.welch(x, nperseg=256)
    names = set(P.__dask_graph__().layers)
    assert {n for n in names if not n.startswith("avgspec-")} == {x.name}
