"""The work runs without the GIL: calls from two threads overlap in time and
give the same result as one at a time."""

import threading
import time

import numpy as np

import vesk
from conftest import load


def smooth_in_two_threads(image):
    results = {}
    barrier = threading.Barrier(3)

    def work(name):
        barrier.wait()
        results[name] = vesk.smooth(image)

    threads = [threading.Thread(target=work, args=(n,)) for n in "ab"]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, results


def test_two_threads_calling_smooth_overlap():
    # Timestamps taken in Python cannot show it (a thread records its times
    # only when it holds the GIL), so the pair's wall time does: two calls
    # that overlap take about as long as one, two that take turns twice as long.
    image = load("large/FallenLeaf.jpg")
    want = vesk.smooth(image)
    times = []
    for attempt in range(3):  # a busy machine may hold one thread back
        start = time.perf_counter()
        vesk.smooth(image)
        single = time.perf_counter() - start
        pair, results = smooth_in_two_threads(image)
        for r in results.values():
            np.testing.assert_array_equal(r, want)
        times.append((single, pair))
        if pair < 1.5 * single:
            return
    raise AssertionError(f"the two calls did not overlap (one call, two calls in s): {times}")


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
