"""Runs every benchmark side by side in one process and writes bench/results.md (its data in
bench/results.json) and bench/plots/.

    python -m bench            # the full run (a few minutes)
    python -m bench --quick    # tiny sizes, few repeats: checks that everything runs, writing to a
                               # scratch directory so that the committed results stay as they are
    python -m bench --only floors,penalty
    python -m bench --budget 2   # a measurement starts no new round after 2 s: a shorter, noisier run

tools/run-bench sets up the benchmark environment (.venv-bench, with the peers) and runs this.
The scripts beside the suite run on their own, each through tools/run-bench --script NAME; among
them bench_builds, a baseline revision against this build in one run (bench/results_builds.md).
"""

import argparse
import importlib
import os
import sys
import tempfile
import traceback

from .suite import report, results
from .suite.timing import Settings, Stopwatch, clock

HERE = os.path.dirname(os.path.abspath(__file__))
GROUPS = ["floors", "pure", "penalty", "todict", "parallel"]
PEERS = ["korvalixfunc", "numpy", "dimod", "pyqubo", "matplotlib"]


def versions():
    return results.peer_versions(PEERS)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes and few repeats (a smoke run)")
    parser.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups: " + ", ".join(GROUPS))
    parser.add_argument("--out", default=None,
                        help="directory for results.md and plots/ (default: bench/, or a new scratch "
                             "directory with --quick)")
    parser.add_argument("--budget", type=float, default=None, metavar="SECONDS",
                        help="no new round of a measurement starts once it has taken this long (the first "
                             "round always runs; default: every round)")
    args = parser.parse_args(argv)
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="korvalixfunc-bench-quick-") if args.quick else HERE

    settings = Settings(repeats=2, slow_repeats=1, quick=True) if args.quick else Settings()
    settings.budget = args.budget
    tables, skipped, failed = [], [], []
    started = clock()
    for name in args.only.split(","):
        module = importlib.import_module(f".suite.{name.strip()}", __package__)
        print(f"[bench] {name} ...", flush=True)
        with Stopwatch() as group:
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
        print(f"[bench] {name} done in {group.seconds:.1f} s", flush=True)

    plots = os.path.join(args.out, "plots")
    os.makedirs(plots, exist_ok=True)
    for table in tables:
        report.plot(table, plots)
    peers = versions()
    text = report.markdown(tables, peers, skipped)
    results.write(os.path.join(args.out, "results.md"), text, peers)
    print(text)
    print(f"[bench] wrote {os.path.join(args.out, 'results.md')} (and .json) and {len(tables)} plots "
          f"in {clock() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
