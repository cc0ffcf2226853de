"""Jobs onto machines with even loads, as a QUBO, drawn as a schedule: each job runs on one machine
(a one-hot constraint per job) and the objective is the sum over pairs of machines of their
squared load difference. The example anneals the model, decodes the best read into an assignment
and checks it against every assignment (3**10 of them, enumerated). With --plot DIR it draws the
schedule as a Gantt chart (DIR/schedule.png); that needs matplotlib (pip install ".[plot]"), and
without it the example says so and runs on.

Run:  python examples/machine_loads.py [--seed S] [--plot DIR]
"""

from __future__ import annotations

import argparse
import itertools
import os
import sys

import numpy as np
import numpy.typing as npt

import korvalix as kx
from plotting import pyplot

DURATIONS = np.array([7.0, 3.0, 5.0, 2.0, 6.0, 4.0, 8.0, 1.0, 5.0, 3.0])  # hours
MACHINES = 3


def build(durations: npt.NDArray[np.float64], machines: int) -> kx.Model:
    m = kx.Model()
    x = m.binary_array("on", (durations.size, machines))   # x[j, k]: job j runs on machine k
    load = [x[:, k].dot(durations) for k in range(machines)]
    m.minimize(kx.quicksum((load[a] - load[b]) ** 2 for a, b in itertools.combinations(range(machines), 2)))
    for j in range(durations.size):
        m.add_one_hot(("job", j), x[j, :], weight=float(durations.sum()) ** 2)
    return m


def objective(durations: npt.NDArray[np.float64], machine_of: npt.NDArray[np.int64], machines: int) -> npt.NDArray[np.float64]:
    """The objective of each assignment (rows of machine_of)."""
    loads = np.stack([((machine_of == k) * durations).sum(axis=-1) for k in range(machines)], axis=-1)
    pairs = list(itertools.combinations(range(machines), 2))
    return np.asarray(sum((loads[..., a] - loads[..., b]) ** 2 for a, b in pairs))


def plot(folder: str, durations: npt.NDArray[np.float64], machine_of: list[int], machines: int) -> str | None:
    plt = pyplot()
    if plt is None:
        return None
    os.makedirs(folder, exist_ok=True)
    fig, ax = plt.subplots(figsize=(7, 2.6))
    colours = plt.get_cmap("tab10")
    for k in range(machines):
        start = 0.0
        for j in [j for j, on in enumerate(machine_of) if on == k]:
            ax.barh(k, durations[j], left=start, color=colours(j % 10), edgecolor="black")
            ax.text(start + durations[j] / 2, k, f"job {j}", ha="center", va="center", fontsize=8)
            start += float(durations[j])
    ax.set_yticks(range(machines), [f"machine {k}" for k in range(machines)])
    ax.invert_yaxis()
    ax.set_xlabel("hours")
    ax.set_title("The schedule found: loads " + ", ".join(
        f"{sum(durations[j] for j, on in enumerate(machine_of) if on == k):g}" for k in range(machines)))
    path = os.path.join(folder, "schedule.png")
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", metavar="DIR", help="draw the schedule into DIR (needs matplotlib)")
    args = parser.parse_args(argv)
    compiled = build(DURATIONS, MACHINES).compile()
    best = compiled.sample(num_reads=32, num_sweeps=2000, seed=args.seed).best()
    machine_of = [next(k for k in range(MACHINES) if best.values[("on", j, k)] == 1) if best.feasible else -1
                  for j in range(DURATIONS.size)]
    every = np.array(list(itertools.product(range(MACHINES), repeat=DURATIONS.size)), dtype=np.int64)
    optimum = float(objective(DURATIONS, every, MACHINES).min())
    found = float(objective(DURATIONS, np.array(machine_of), MACHINES))
    print(f"{DURATIONS.size} jobs on {MACHINES} machines: {compiled.num_variables} binaries, {len(compiled)} QUBO entries")
    print(f"assignment {machine_of}; objective {found:g}, the least of all {every.shape[0]} assignments {optimum:g}")
    ok = best.feasible and found == optimum and abs(best.energy - found) < 1e-9
    print("check:", "passed" if ok else "FAILED")
    if args.plot is not None and best.feasible:
        path = plot(args.plot, DURATIONS, machine_of, MACHINES)
        if path is not None:
            print("plot:", path)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
