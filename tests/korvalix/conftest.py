"""The shared helpers of tests/ (support, reference_model, ...) for the korvalix tests."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import pytest  # noqa: E402

from support import SANITIZER  # noqa: E402

# Ray, where a test starts it, stays on this machine's loopback (by default it serves on the
# machine's outward address) and sends no usage report. Set before any test imports Ray, which
# reads them at import.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")


@pytest.fixture(scope="module")
def dask_processes(tmp_path_factory):
    """A ``dask scheduler`` and two ``dask worker`` processes (tests/korvalix/cluster.py), started
    once per module and killed afterwards whatever the tests did to them."""
    pytest.importorskip("distributed")
    if SANITIZER:
        pytest.skip("a cluster of sanitized interpreters is too slow here; in-process executors cover the build")
    from cluster import ProcessCluster

    cluster = ProcessCluster(tmp_path_factory.mktemp("dask-processes"))
    try:
        cluster.start(workers=2)
        yield cluster
    finally:
        cluster.close()
