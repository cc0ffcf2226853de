"""A production plan as a QUBO, built with korvalixfunc and checked against brute force.

A bakery decides how many batches of each product to bake tomorrow. Each batch count is an integer
between a lower and an upper bound; each batch earns a profit, but the market saturates (a cost
growing with the square of the count) and some products disturb each other in the shared oven (a
cost for every pair of batches). The oven runs one full shift: the batches' oven hours must add up
to exactly the shift length. Minimised:

    f(x) = sum_i (s_i x_i^2 - p_i x_i) + sum_(i,j) k_ij x_i x_j      subject to  sum_i h_i x_i = H

As a QUBO every count x_i = lo_i + sum_b w_ib y_ib is a run of weighted binary slots y_ib with
the lower bound as offset. `obj_bin` rewrites f over the slots, `pow_cond_bin` squares the
constraint into the penalty (sum_i h_i x_i - H)^2, `times_quad` weights it, `add_quad` adds it to
the objective and `quad_todict` exports the sum with readable labels: slot b of product i is the
label pair (i, b). On the small instance the example checks every slot assignment and shows that
the best one decodes to the optimum found by enumerating the integer plans directly; with dimod
installed it hands the dict to dimod as well. A larger random instance then shows the build times.

Run:  python examples/qubo_model.py [--products N] [--seed S]
"""

from __future__ import annotations

import argparse
import importlib
import itertools
import random
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, TypeVar

import korvalixfunc as kf

T = TypeVar("T")
Label = tuple[int, int]
QuboDict = dict[tuple[Label, Label], float]


@dataclass(frozen=True)
class Product:
    name: str
    lo: int  # fewest batches
    hi: int  # most batches
    profit: int  # per batch
    saturation: int  # cost per batch squared
    hours: int  # oven hours per batch


@dataclass(frozen=True)
class Plan:
    products: list[Product]
    # Oven interference cost k_ij between products i < j, per pair of batches.
    interference: dict[tuple[int, int], int]
    shift_hours: int


def small_plan() -> Plan:
    products = [
        Product("bread", 2, 9, 30, 2, 2),
        Product("rolls", 0, 6, 18, 1, 1),
        Product("cake", 1, 4, 45, 5, 3),
        Product("pie", 0, 5, 28, 3, 2),
        Product("cookies", 0, 7, 9, 0, 1),
    ]
    return Plan(products, {(0, 2): 2, (1, 3): 1, (2, 4): 1}, shift_hours=24)


def random_plan(count: int, seed: int) -> Plan:
    rng = random.Random(seed)
    products = []
    for i in range(count):
        lo = rng.randint(0, 3)
        products.append(
            Product(f"p{i}", lo, lo + rng.randint(1, 20), rng.randint(5, 50), rng.randint(0, 4), rng.randint(1, 3))
        )
    interference = {(i, j): rng.randint(1, 3) for i in range(count) for j in (i + 1, i + 7) if j < count}
    hours = sum(p.hours * (p.lo + p.hi) // 2 for p in products)
    return Plan(products, interference, hours)


def slot_weights(span: int) -> list[float]:
    """Weights 1, 2, 4, ... capped so that the slots reach exactly 0 ... span, and nothing beyond."""
    weights: list[float] = []
    total = 0
    while total < span:
        weight = min(1 << len(weights), span - total)
        weights.append(float(weight))
        total += weight
    return weights


@dataclass
class Encoding:
    first_slot: list[int]  # index_binindptr: first slot of each product
    weights: list[list[float]]  # variable_A: slot weights of each product
    ranges: list[list[float]]  # variable_range: [lo, hi] of each product; element 0 is the offset
    labels: list[list[int]]  # binindex_index: label pair (product, bit) of each slot

    @property
    def slots(self) -> int:
        return len(self.labels)


def encode(plan: Plan) -> Encoding:
    enc = Encoding([], [], [], [])
    for i, product in enumerate(plan.products):
        weights = slot_weights(product.hi - product.lo)
        enc.first_slot.append(enc.slots)
        enc.weights.append(weights)
        enc.ranges.append([float(product.lo), float(product.hi)])
        enc.labels.extend([i, b] for b in range(len(weights)))
    return enc


def objective(plan: Plan, x: list[int]) -> int:
    """f(x), the cost to minimise (the negative of the day's net profit)."""
    value = sum(p.saturation * v * v - p.profit * v for p, v in zip(plan.products, x))
    return value + sum(k * x[i] * x[j] for (i, j), k in plan.interference.items())


def violation(plan: Plan, x: list[int]) -> int:
    return sum(p.hours * v for p, v in zip(plan.products, x)) - plan.shift_hours


def penalty_weight(plan: Plan) -> int:
    """More than f can vary over the bounds, so that any violation (at least 1 hour, squared) costs
    more than every gain it could buy: the sum over the terms of f of the range of each term."""
    spread = sum(
        p.profit * (p.hi - p.lo) + p.saturation * (p.hi * p.hi - p.lo * p.lo) for p in plan.products
    )
    products = plan.products
    spread += sum(k * (products[i].hi * products[j].hi - products[i].lo * products[j].lo)
                  for (i, j), k in plan.interference.items())
    return spread + 1


@dataclass
class Step:
    name: str
    seconds: float
    rows: int
    entries: int


def timed(steps: list[Step], name: str, call: Callable[[], T]) -> T:
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    if isinstance(result, kf.Quad):
        rows, entries = len(result.index_list), sum(map(len, result.index_list_list))
    elif isinstance(result, dict):
        rows, entries = 0, len(result)
    else:
        rows, entries = 0, 0
    steps.append(Step(name, seconds, rows, entries))
    return result


@dataclass
class Built:
    qubo: QuboDict
    constant: float  # f(x) + weight * violation(x)^2 = energy(slots) + constant
    weight: int
    steps: list[Step]


def build(plan: Plan, enc: Encoding) -> Built:
    products = plan.products
    # The objective over the products. quad: row i holds the diagonal term s_i x_i^2 and the
    # interference terms k_ij x_i x_j with j > i; lin: the profits.
    rows: dict[int, tuple[list[int], list[float]]] = {}
    for i, p in enumerate(products):
        if p.saturation:
            rows.setdefault(i, ([], []))
            rows[i][0].append(i)
            rows[i][1].append(float(p.saturation))
    for (i, j), k in sorted(plan.interference.items()):
        rows.setdefault(i, ([], []))
        rows[i][0].append(j)
        rows[i][1].append(float(k))
    row_vars = sorted(rows)
    quad = kf.Quad(row_vars, [rows[v][0] for v in row_vars], [rows[v][1] for v in row_vars])
    # obj_bin gives a product's offset to its quadratic terms, except in the diagonal of a product
    # that also has a linear term: there the linear coefficient is taken to be the whole linear part
    # per slot weight. x^2 = (lo + y)^2 brings 2 lo y along, so that part goes into the coefficient.
    lin = kf.Lin(range(len(products)), [float(2 * p.saturation * p.lo - p.profit) for p in products])

    steps: list[Step] = []
    obj = timed(steps, "obj_bin", lambda: kf.obj_bin(quad, lin, enc.first_slot, enc.weights, enc.ranges))

    # The constraint over the slots: sum_i h_i x_i - H = sum h_i w_ib y_ib + c with c = sum h_i lo_i - H.
    slots_lin = kf.Lin(
        range(enc.slots),
        [float(p.hours) * w for p, weights in zip(products, enc.weights) for w in weights],
    )
    c = float(sum(p.hours * p.lo for p in products) - plan.shift_hours)
    weight = penalty_weight(plan)
    square = timed(steps, "pow_cond_bin", lambda: kf.pow_cond_bin(slots_lin, c))
    penalty = timed(steps, "times_quad", lambda: kf.times_quad(weight, square))
    total = timed(steps, "add_quad", lambda: kf.add_quad(obj, penalty, 1.0, 1.0))
    qubo = timed(steps, "quad_todict", lambda: kf.quad_todict(total, enc.labels))

    # Constants left out along the way: f at the offsets (obj_bin) and weight * c^2 (pow_cond_bin).
    constant = objective(plan, [p.lo for p in products]) + weight * c * c
    return Built(qubo, constant, weight, steps)


def decode(enc: Encoding, plan: Plan, bits: list[int]) -> list[int]:
    return [
        p.lo + int(sum(w * bits[enc.first_slot[i] + b] for b, w in enumerate(enc.weights[i])))
        for i, p in enumerate(plan.products)
    ]


def gray_code_energies(qubo: QuboDict, slot_of: dict[Label, int], n: int) -> Iterator[tuple[float, list[int]]]:
    """Every assignment of the n slots with its energy, one flipped bit after another."""
    field = [0.0] * n  # linear coefficient of each slot
    coupling: list[dict[int, float]] = [{} for _ in range(n)]
    for (u, v), value in qubo.items():
        a, b = slot_of[u], slot_of[v]
        if a == b:
            field[a] += value
        else:
            coupling[a][b] = coupling[a].get(b, 0.0) + value
            coupling[b][a] = coupling[b].get(a, 0.0) + value
    bits = [0] * n
    energy = 0.0
    yield energy, bits
    for step in range(1, 1 << n):
        k = (step & -step).bit_length() - 1  # the bit that the Gray code flips at this step
        local = field[k] + sum(value for j, value in coupling[k].items() if bits[j])
        energy += -local if bits[k] else local
        bits[k] ^= 1
        yield energy, bits


def check_small(plan: Plan, enc: Encoding, built: Built) -> tuple[list[str], float, list[int]]:
    """Exhaustive checks on the small instance, raising SystemExit when one fails; returns the report
    lines, the minimum energy and the slot assignment that reaches it."""
    slot_of = {(label[0], label[1]): s for s, label in enumerate(enc.labels)}
    best: tuple[float, list[int]] | None = None
    assignments = 0
    for energy, bits in gray_code_energies(built.qubo, slot_of, enc.slots):
        x = decode(enc, plan, bits)
        expected = objective(plan, x) + built.weight * violation(plan, x) ** 2
        if energy + built.constant != expected:
            raise SystemExit(f"check failed: slots {bits} give energy {energy} + {built.constant}, "
                             f"but the penalised objective at {x} is {expected}")
        if best is None or energy < best[0]:
            best = (energy, list(bits))
        assignments += 1
    assert best is not None
    qubo_x = decode(enc, plan, best[1])

    # The integer problem on its own: every plan within the bounds, feasible ones compared.
    ranges = [range(p.lo, p.hi + 1) for p in plan.products]
    plans = 0
    feasible: list[tuple[int, list[int]]] = []
    for x_tuple in itertools.product(*ranges):
        plans += 1
        x = list(x_tuple)
        if violation(plan, x) == 0:
            feasible.append((objective(plan, x), x))
    optimum = min(value for value, _ in feasible)
    optimal_plans = [x for value, x in feasible if value == optimum]
    if violation(plan, qubo_x) != 0 or objective(plan, qubo_x) != optimum:
        raise SystemExit(f"check failed: the QUBO minimum decodes to {qubo_x}, "
                         f"but the best feasible plans are {optimal_plans} with cost {optimum}")
    if best[0] + built.constant != optimum:
        raise SystemExit(f"check failed: minimum energy {best[0]} + {built.constant} != {optimum}")
    lines = [
        f"  all {assignments} slot assignments: energy + {built.constant:g} = f(x) + "
        f"{built.weight} * violation(x)^2 at the decoded counts x",
        f"  QUBO minimum {best[0]:g} decodes to {format_plan(plan, qubo_x)}",
        f"  integer enumeration: {plans} plans within the bounds, {len(feasible)} use exactly "
        f"{plan.shift_hours} oven hours, the best costs {optimum} "
        f"({len(optimal_plans)} optimal plan{'s' if len(optimal_plans) > 1 else ''}): the same",
    ]
    return lines, best[0], best[1]


def check_with_dimod(built: Built, best_energy: float) -> str:
    try:
        dimod: Any = importlib.import_module("dimod")
    except ImportError:
        return "  dimod is not installed: interoperability check skipped (pip install dimod)"
    bqm = dimod.BinaryQuadraticModel.from_qubo(built.qubo)
    sample = dimod.ExactSolver().sample(bqm).first
    energy = float(sample.energy)
    if energy != best_energy:
        raise SystemExit(f"check failed: dimod's ExactSolver finds energy {energy}, brute force {best_energy}")
    return (f"  dimod {dimod.__version__}: BinaryQuadraticModel.from_qubo -> {len(bqm.variables)} variables, "
            f"{len(bqm.quadratic)} interactions; ExactSolver's minimum energy {energy:g}: the same")


def format_plan(plan: Plan, x: list[int]) -> str:
    return ", ".join(f"{p.name}={v}" for p, v in zip(plan.products, x))


def format_steps(steps: list[Step]) -> list[str]:
    lines = [f"  {'step':<13}{'rows':>9}{'entries':>11}{'time':>11}"]
    for s in steps:
        rows = f"{s.rows}" if s.rows else "-"
        lines.append(f"  {s.name:<13}{rows:>9}{s.entries:>11}{s.seconds * 1e3:>9.2f}ms")
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--products", type=int, default=300, help="products of the larger instance (default 300)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the larger instance (default 1)")
    args = parser.parse_args(argv)

    plan = small_plan()
    enc = encode(plan)
    built = build(plan, enc)
    print("Bakery production plan as a QUBO, built with korvalixfunc")
    print(f"  {len(plan.products)} products, {enc.slots} binary slots, {len(plan.interference)} oven "
          f"interferences; constraint: {plan.shift_hours} oven hours exactly, penalty weight {built.weight}")
    print(f"  QUBO dict: {len(built.qubo)} entries, keys ((product, bit), (product, bit)), for example")
    for (left, right), value in itertools.islice(built.qubo.items(), 0, None, 26):
        print(f"    {(left, right)}: {value:g}  ({plan.products[left[0]].name} bit {left[1]} x "
              f"{plan.products[right[0]].name} bit {right[1]})")
    print("build steps:")
    print("\n".join(format_steps(built.steps)))
    print("checks:")
    lines, best_energy, best_bits = check_small(plan, enc, built)
    print("\n".join(lines))
    print(check_with_dimod(built, best_energy))
    x = decode(enc, plan, best_bits)
    print("solution:")
    for i, (p, v) in enumerate(zip(plan.products, x)):
        slots = " ".join(f"{int(w)}*y({i},{b})={best_bits[enc.first_slot[i] + b]}"
                         for b, w in enumerate(enc.weights[i]))
        print(f"  {p.name:<8} {v:>2} batch{'es' if v != 1 else '  '}  ({p.lo} + {slots})")
    print(f"  net profit {-objective(plan, x)}, oven hours {violation(plan, x) + plan.shift_hours}"
          f" of {plan.shift_hours}")

    if args.products > 0:
        large = random_plan(args.products, args.seed)
        large_enc = encode(large)
        large_built = build(large, large_enc)
        print(f"larger instance (build only): {len(large.products)} products, {large_enc.slots} slots, "
              f"{len(large_built.qubo)} dict entries")
        print("\n".join(format_steps(large_built.steps)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
