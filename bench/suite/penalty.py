"""The penalty of a linear equality, (L - b)**2, against dimod and PyQUBO."""

import random

import korvalixfunc as kf

from .timing import Ratio, Table, run_sizes

B = 7.0  # the right-hand side b of L = b

SQUARE_BOUND = ("memory and the C allocator: n(n+1)/2 entries of 12 bytes written once, one pass per row (copy of "
                "the index tail, one multiplication per coefficient), and about a third of the call in malloc and free "
                "of the 2n row lists.")
WORKFLOW_BOUND = ("creating Python objects: close to 90 % of quad_todict is the interpreter and the kernel making one "
                  "key tuple and one float per entry and inserting them into the dict (the module's own part is 6 %).")


def equality(n):
    """A weighted sum over n binary variables, the kind a constraint L = b has."""
    rng = random.Random(n)
    return [float(rng.randint(1, 9)) for _ in range(n)]


def sizes(settings):
    return [100] if settings.quick else [1000, 3000]


def peers():
    """The peer modules that import here, and a message for each one that does not."""
    found, missing = {}, []
    for name in ("dimod", "pyqubo"):
        try:
            found[name] = __import__(name)
        except ImportError as error:
            missing.append(f"{name} is not installed in this environment ({error}); its column is left out")
    return found, missing


def square(settings, dimod):
    table = Table("penalty_square", "pow_cond_bin against dimod's add_linear_equality_constraint", "variables n")

    def contenders(n):
        coefs = equality(n)
        lin = kf.Lin(list(range(n)), coefs)
        terms = list(enumerate(coefs))

        def dimod_constraint():
            bqm = dimod.BinaryQuadraticModel("BINARY")
            bqm.add_linear_equality_constraint(terms, 1.0, -B)
            return bqm

        return {"pow_cond_bin": lambda: kf.pow_cond_bin(lin, -B), "dimod add_linear_equality_constraint": dimod_constraint}

    run_sizes(table, sizes(settings), contenders, settings)
    table.ratios = [Ratio("dimod / module", "dimod add_linear_equality_constraint", "pow_cond_bin", 50, True)]
    table.bound = SQUARE_BOUND
    return table


def workflow(settings, dimod, pyqubo):
    table = Table("penalty_workflow", "Penalty workflow to a QUBO dict: module, dimod, PyQUBO", "variables n")

    def contenders(n):
        coefs = equality(n)
        lin = kf.Lin(list(range(n)), coefs)
        labels = [[v, 0] for v in range(n)]
        terms = list(enumerate(coefs))

        def dimod_qubo():
            bqm = dimod.BinaryQuadraticModel("BINARY")
            bqm.add_linear_equality_constraint(terms, 1.0, -B)
            return bqm.to_qubo()

        chosen = {
            "quad_todict(pow_cond_bin(lin, -b), labels)": lambda: kf.quad_todict(kf.pow_cond_bin(lin, -B), labels),
            "dimod constraint + to_qubo()": dimod_qubo,
        }
        if pyqubo is not None:
            x = pyqubo.Array.create("x", shape=n, vartype="BINARY")
            expression = sum(c * x[i] for i, c in enumerate(coefs))
            chosen["PyQUBO ((L - b)**2).compile().to_qubo()"] = lambda: ((expression - B) ** 2).compile().to_qubo()
        return chosen

    run_sizes(table, sizes(settings), contenders, settings)
    table.ratios = [Ratio("dimod / module", "dimod constraint + to_qubo()",
                          "quad_todict(pow_cond_bin(lin, -b), labels)", 4, True)]
    if pyqubo is not None:
        table.ratios.append(Ratio("PyQUBO / module", "PyQUBO ((L - b)**2).compile().to_qubo()",
                                  "quad_todict(pow_cond_bin(lin, -b), labels)", 4, True))
    table.bound = WORKFLOW_BOUND
    table.notes = ["Each contender ends with a dict of the n(n+1)/2 QUBO entries (dimod and PyQUBO also return "
                   "the constant b²). The PyQUBO ratio has no target of its own; 4× is shown for comparison."]
    return table


def run(settings):
    found, missing = peers()
    if "dimod" not in found:
        return missing + ["penalty benchmarks need dimod"]
    return missing + [square(settings, found["dimod"]), workflow(settings, found["dimod"], found.get("pyqubo"))]
