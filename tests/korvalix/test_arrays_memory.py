"""korvalix.arrays under an address-space limit: requests too large to build raise MemoryError,
leave their arguments unchanged and leave the interpreter working."""

import sys

import pytest

from support import SANITIZER, needs_hooks, run_child
from test_memory_limits import SCENARIO

KA = "__import__('korvalix.arrays').arrays"
# 5 * 10**6 terms: the exported arrays alone need more than the 64 MiB granted.
BIG_QUAD = "kf.Quad(range(5000), [list(range(1000))] * 5000, [[0.5] * 1000] * 5000)"
SMALL_QUAD = "kf.Quad([0, 1], [[0, 1], [1]], [[1.5, 2.5], [3.5]])"
MIB = 1024 * 1024

CASES = [
    ("quad_from_coo", f"{KA}.quad_from_coo", "(range(10**7), range(10**7), range(10**7))", "([1, 0], [0, 0], [1.0, 2.0])",
     256 * MIB),
    ("quad_to_coo", f"{KA}.quad_to_coo", f"({BIG_QUAD},)", f"({SMALL_QUAD},)", 64 * MIB),
    ("quad_to_coo-labels", f"{KA}.quad_to_coo", f"({BIG_QUAD}, [[v, 1] for v in range(5000)])",
     f"({SMALL_QUAD}, [[7, 0], [7, 1]])", 64 * MIB),
    ("sum_quads", f"{KA}.sum_quads", f"([{BIG_QUAD}] * 3, [1.0, 2.0, 3.0])", f"([{SMALL_QUAD}] * 3, [1.0, 2.0, 3.0])",
     64 * MIB),
    # strided samples are converted into a matrix of their own (contiguous int8 rows are read in place)
    ("energies", f"{KA}.energies", "(kf.Quad([], [], []), __import__('numpy').zeros((20000, 20000), dtype='int8').T)",
     f"({SMALL_QUAD}, [[1, 1], [0, 1]])", 64 * MIB),
    ("linear_forms", f"{KA}.linear_forms", "(__import__('numpy').zeros((200000, 1), dtype='int8'), [], [], [0] * 1000)",
     "([[1, 0], [0, 1]], [0, 1], [1.5, 2.0], [0, 1])", 64 * MIB),
]


@needs_hooks  # the scenario starts the pool through them
@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("label, function, build, small, headroom", CASES, ids=[case[0] for case in CASES])
def test_too_large_request_raises_memory_error(label, function, build, small, headroom):
    code = SCENARIO.format(function=function, build=build, small=small, headroom=headroom)
    code = code.replace("import korvalixfunc as kf", "import korvalixfunc as kf\nimport korvalix.arrays")
    run = run_child(code, timeout=300)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
    assert run.stdout.split("outcome: ", 1)[1].splitlines()[0] == "MemoryError", run.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_broadcast_label_table_reads_only_the_labels_used():
    # 2**40 rows of one label pair: reading them all would need 16 TiB.
    code = """if True:
        import resource
        import numpy as np
        import korvalixfunc as kf
        from korvalix import arrays as ka
        from support import mapped_bytes
        quad = kf.Quad([0, 3], [[0, 1], [2]], [[1.5, -2.0], [3.0]])
        table = np.broadcast_to(np.array([[1, 2]], dtype=np.uint64), (2**40, 2))
        expected = [a.tolist() for a in ka.quad_to_coo(quad, [[1, 2]] * 4)]
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + 256 * 2**20, hard))
        assert [a.tolist() for a in ka.quad_to_coo(quad, table)] == expected
        print("OK")
    """
    run = run_child(code, timeout=120)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
