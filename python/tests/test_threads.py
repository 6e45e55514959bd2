"""The work runs without the GIL: calls from two threads overlap in time and
give the same result as one at a time."""

import os
import threading
import time

import numpy as np
import pytest

import vesk
from conftest import load


def thread_state(native_id):
    # The state letter of /proc/self/task/<id>/stat: R running or runnable,
    # S sleeping (a thread waiting for the GIL sleeps).
    with open(f"/proc/self/task/{native_id}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@pytest.mark.skipif(not os.path.exists("/proc/self/task"), reason="needs /proc")
def test_two_threads_calling_smooth_overlap():
    # While this thread holds the GIL to look, a worker that is running can
    # only be inside the library. Seeing both workers running at once, again
    # and again, means both calls are under way at the same time. Timing the
    # calls instead would depend on free cores, and threads take their
    # timestamps in Python, after waiting for the GIL.
    image = load("large/FallenLeaf.jpg")
    want = vesk.smooth(image)
    ids, results = {}, {}
    barrier = threading.Barrier(3)

    def work(name):
        ids[name] = threading.get_native_id()
        barrier.wait()
        # On one thread each: a call waiting for its own helper threads
        # would sleep, and could not be seen running.
        results[name] = [vesk.smooth(image, threads=1) for _ in range(3)]

    threads = [threading.Thread(target=work, args=(n,)) for n in "ab"]
    for t in threads:
        t.start()
    barrier.wait()
    together = polls = 0
    while any(t.is_alive() for t in threads):
        try:
            states = [thread_state(ids[n]) for n in "ab"]
        except OSError:  # a worker ended between the check and the look
            break
        polls += 1
        together += states == ["R", "R"]
        time.sleep(0.001)
    for t in threads:
        t.join()
    assert together >= 5, f"both calls running in {together} of {polls} looks"
    for r in results.values():
        for got in r:
            np.testing.assert_array_equal(got, want)


def test_python_runs_during_a_call():
    image = load("large/Path.jpg")
    done = threading.Event()
    ticks = 0

    def work():
        vesk.run(image, "smooth:100 reduce:8")
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    t.join()
    assert ticks > 20  # the call takes about 0.15 s here


def test_a_workspace_serves_one_call_at_a_time():
    image = load("large/Path.jpg")
    ws = vesk.Workspace()
    done = threading.Event()

    def work():
        vesk.run(image, threads=1, workspace=ws)
        done.set()

    t = threading.Thread(target=work)
    t.start()
    start = time.perf_counter()
    while not ws.in_use and not done.is_set() and time.perf_counter() - start < 10:
        time.sleep(0.0005)
    assert ws.in_use  # the call takes about a second
    with pytest.raises(ValueError, match="in use by another call"):
        vesk.smooth(image, workspace=ws)
    t.join()
    assert done.is_set() and not ws.in_use
    # Free again afterwards.
    vesk.smooth(image[:50, :50], workspace=ws)
