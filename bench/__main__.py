"""Runs every benchmark side by side in one process and writes bench/results.md and bench/plots/.

    python -m bench            # the full run (a few minutes)
    python -m bench --quick    # tiny sizes, few repeats: checks that everything runs, writing to a
                               # scratch directory so that the committed results stay as they are
    python -m bench --only floors,penalty

tools/run-bench sets up the benchmark environment (.venv-bench, with the peers) and runs this.
"""

import argparse
import importlib
import importlib.metadata
import os
import sys
import tempfile
import time
import traceback

from .suite import report
from .suite.timing import Settings

HERE = os.path.dirname(os.path.abspath(__file__))
GROUPS = ["floors", "pure", "penalty", "todict", "parallel"]
PEERS = ["korvalixfunc", "numpy", "dimod", "pyqubo", "matplotlib"]


def versions():
    found = {}
    for name in PEERS:
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            found[name] = "not installed"
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes and few repeats (a smoke run)")
    parser.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups: " + ", ".join(GROUPS))
    parser.add_argument("--out", default=None,
                        help="directory for results.md and plots/ (default: bench/, or a new scratch "
                             "directory with --quick)")
    args = parser.parse_args(argv)
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="korvalixfunc-bench-quick-") if args.quick else HERE

    settings = Settings(repeats=2, slow_repeats=1, quick=True) if args.quick else Settings()
    tables, skipped, failed = [], [], []
    started = time.perf_counter()
    for name in args.only.split(","):
        module = importlib.import_module(f".suite.{name.strip()}", __package__)
        print(f"[bench] {name} ...", flush=True)
        group_start = time.perf_counter()
        try:
            result = module.run(settings)
        except Exception:  # noqa: BLE001 - one broken group must not lose the others' results
            traceback.print_exc()
            failed.append(name)
            continue
        for item in result:
            if isinstance(item, str):
                skipped.append(item)
                print(f"[bench]   skipped: {item}", flush=True)
            else:
                tables.append(item)
        print(f"[bench] {name} done in {time.perf_counter() - group_start:.1f} s", flush=True)

    plots = os.path.join(args.out, "plots")
    os.makedirs(plots, exist_ok=True)
    for table in tables:
        report.plot(table, plots)
    text = report.markdown(tables, versions(), skipped)
    with open(os.path.join(args.out, "results.md"), "w") as out:
        out.write(text)
    print(text)
    print(f"[bench] wrote {os.path.join(args.out, 'results.md')} and {len(tables)} plots "
          f"in {time.perf_counter() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
