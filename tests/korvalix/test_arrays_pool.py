"""korvalix.arrays runs on korvalixfunc's worker pool: one pool per process, and results that do
not depend on its number of threads."""

import sys
import textwrap

import pytest

from support import needs_hooks, run_child

WORK = textwrap.dedent(
    """
    import hashlib
    import os
    import korvalixfunc as kf
    from korvalix import arrays as ka
    from support import hooks

    def threads():
        return len(os.listdir("/proc/self/task"))

    hooks.korvalixfunc_testing_worker_pool_size()  # korvalixfunc's pool and its threads
    before = threads()
    n = 300_000
    rows = [(7 * t) % 1000 for t in range(n)]
    cols = [(13 * t) % 997 for t in range(n)]
    quad = ka.quad_from_coo(rows, cols, [((t % 11) - 5) * 0.37 for t in range(n)])
    total = ka.sum_quads([quad, quad, quad], [1.0, -0.5, 0.25])
    row, col, coef = ka.quad_to_coo(total)
    samples = [[(s * v) % 3 == 0 for v in range(1000)] for s in range(200)]
    energies = ka.energies(total, samples, None, 0.5)
    assert threads() == before, (threads(), before)
    print(hashlib.sha256(b"".join(a.tobytes() for a in (row, col, coef, energies))).hexdigest())
    """
)


@needs_hooks
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_one_pool_and_the_same_results_whatever_its_size():
    outputs = set()
    for threads in ["1", "3", ""]:
        run = run_child(WORK, env={"KORVALIXFUNC_NUM_THREADS": threads})
        assert run.returncode == 0, run.stderr[-3000:]
        outputs.add(run.stdout.strip())
    assert len(outputs) == 1
