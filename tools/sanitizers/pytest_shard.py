"""A pytest plugin for the sanitizer runs: `--shard K/N` keeps every N-th collected test, from the
K-th on (K counts from 0), so that N processes started alike run the suite between them.

The sanitizer runs start several pytest processes rather than pytest-xdist's workers: the leaks
LeakSanitizer finds when an xdist worker exits change no exit status that pytest-xdist reports,
so such a run would pass with them. Each process here is a plain pytest whose exit status carries
its own leak check. Collection is the same in each (test ids hold no addresses),
and every N-th test spreads the heavy parametrised families over the processes."""

import pytest


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--shard", default=None, metavar="K/N", help="run every N-th test from the K-th on")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    spec = config.getoption("shard")
    if not spec:
        return
    k, _, n = spec.partition("/")
    index, count = int(k), int(n)
    if not 0 <= index < count:
        raise pytest.UsageError(f"--shard {spec}: K must be at least 0 and below N")
    kept = [item for position, item in enumerate(items) if position % count == index]
    config.hook.pytest_deselected(items=[item for position, item in enumerate(items) if position % count != index])
    items[:] = kept
