"""Coverage-guided fuzzing of every entry point of korvalixfunc with atheris.

Each input is decoded into one call. In "wild" calls the arguments are arbitrary Python values
(ints of any size, special floats, str, bytes, nested lists and tuples, dicts, ranges, Lin and
Quad instances, and hook objects whose __index__/__float__/__iter__/__len__ raise, return the
wrong type, mutate other arguments or call the module again), passed by position and keyword.
Any exception is an acceptable answer; a crash, or an argument changed by the call, is a finding.
In "typed" calls the arguments are well-formed, and the result (or failure) must equal the
reference model's, bit for bit.

Run through tools/run-fuzz (which sets the paths and the sanitizer runtime)."""

import array
import math
import os
import sys

import atheris
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

with atheris.instrument_imports():
    import comparison
    import reference_model as model
    import reliability_cases as cases

import korvalixfunc as kf  # noqa: E402 - after the instrumented imports
from support import InternalFailure  # noqa: E402

TOP = 2**64 - 1
SPECIAL_FLOATS = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, 3.4028235e38, 1e39, -1e39, 1e-50, 0.1, -1.0]
FUNCTIONS = [name for name in kf.__all__[2:]]
ENTRY_POINTS = FUNCTIONS + ["Lin", "Quad", "Lin.append", "Quad.todense", "setattr"]
PARAMETERS = {
    name: getattr(kf, name).__text_signature__.strip("()").replace("$self, ", "").split(", ")
    for name in FUNCTIONS
}
PARAMETERS.update({"Lin": ["index_list", "coef_list"], "Quad": ["index_list", "index_list_list", "coef_list_list"],
                   "Lin.append": ["index", "a"], "Quad.todense": []})
ATTRIBUTES = ["index_list", "coef_list", "index_list_list", "coef_list_list", "other"]


class Finding(AssertionError):
    """A call that did not crash but broke a promise."""


class Hook:
    """An argument whose conversion hooks misbehave in a way the input chooses."""

    def __init__(self, behaviour, value, victims):
        self.behaviour = behaviour
        self.value = value
        self.victims = victims

    def _act(self):
        b = self.behaviour
        if b == 0:
            raise ValueError("hook")
        if b == 1:
            raise TypeError("hook")
        if b == 2:
            raise RecursionError("hook")
        if b == 3 and self.victims:
            victim = self.victims[-1]
            if isinstance(victim, list):
                victim.clear()
            elif isinstance(victim, kf.Lin):
                victim.coef_list = [2.0]
            elif isinstance(victim, kf.Quad):
                victim.index_list = [1]
        if b == 4 and self.victims:
            victim = self.victims[0]
            if isinstance(victim, list):
                # Once: a list that grows at every element would be converted forever, as a
                # Python loop over it would run forever.
                self.behaviour = 9
                victim.append(self)
            elif isinstance(victim, (kf.Lin, kf.Quad)):
                victim.index_list  # noqa: B018 - a read while the call may hold it
        if b == 5:
            kf.Quad([0, 1], [[0, 1], [1]], [[1.0, 2.0], [3.0]]).todense()
        if b == 6 and FUNCTIONS:
            try:
                getattr(kf, FUNCTIONS[self.value % len(FUNCTIONS)])(*self.victims[:2])
            except Exception:  # noqa: BLE001 - any answer will do here
                pass
        if b == 7:
            raise MemoryError()

    def __index__(self):
        self._act()
        return "wrong" if self.behaviour == 8 else self.value

    def __float__(self):
        self._act()
        return "wrong" if self.behaviour == 8 else float(self.value)

    def __len__(self):
        self._act()
        return self.value

    def __getitem__(self, position):
        if position >= 3:
            raise IndexError(position)
        self._act()
        return position

    def __iter__(self):
        self._act()
        return iter(range(3))


ARRAY_CODES = "bBhHiIlLqQfd"
NUMPY_TYPES = ["i1", "u1", "i2", "<u2", ">i4", "u4", "i8", "u8", "f2", "<f4", ">f4", "f8", ">f8", "?", "O", "c8"]


def buffer_value(fdp, victims):
    """An array, ndarray, memoryview, bytes or bytearray: the buffer fast path, or not quite."""
    count = fdp.ConsumeIntInRange(0, 6)
    values = [fdp.PickValueInList([0, 1, 2, 5, 127, 255, -1, -128, 2**31, 2**63, TOP]) if fdp.ConsumeBool()
              else typed_coef(fdp) for _ in range(count)]
    pick = fdp.ConsumeIntInRange(0, 5)
    try:
        if pick == 0:
            code = fdp.PickValueInList(list(ARRAY_CODES))
            return array.array(code, [v if code in "fd" else int(v) if v == v and abs(v) != math.inf else 0
                                      for v in values])
        if pick in (1, 2):
            with np.errstate(all="ignore"):
                result = np.array(values, dtype=object).astype(fdp.PickValueInList(NUMPY_TYPES))
            if pick == 2 and result.size:
                result = result[:: fdp.PickValueInList([-1, 2, -2])]  # strided views
            if fdp.ConsumeBool() and result.size >= 2 and result.size % 2 == 0:
                result = result.reshape(2, -1)
            return result
        raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
        if pick == 3:
            data = bytearray(raw)
            victims.append(data)
            return data
        view = memoryview(raw)
        if pick == 4 and len(raw) % 4 == 0:
            return view.cast(fdp.PickValueInList(["f", "i", "I", "B"]))
        if fdp.ConsumeBool():
            view.release()
        return view
    except (TypeError, ValueError, OverflowError):
        return bytes(fdp.ConsumeBytes(3))


def wild_value(fdp, depth, victims):
    kind = fdp.ConsumeIntInRange(0, 17 if depth < 3 else 8)
    if kind == 17:
        return buffer_value(fdp, victims)
    if kind == 0:
        return fdp.ConsumeIntInRange(-3, 12)
    if kind == 1:
        return fdp.ConsumeIntInRange(-(2**70), 2**70)
    if kind == 2:
        return fdp.ConsumeFloat()
    if kind == 3:
        return fdp.PickValueInList(SPECIAL_FLOATS)
    if kind == 4:
        return fdp.ConsumeBool()
    if kind == 5:
        return None
    if kind == 6:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 4))
    if kind == 7:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4))
    if kind == 8:
        return fdp.PickValueInList([TOP, TOP + 1, 2**63, -1, 2**53 + 1])
    if kind in (9, 10):
        items = [wild_value(fdp, depth + 1, victims) for _ in range(fdp.ConsumeIntInRange(0, 5))]
        if kind == 9:
            victims.append(items)
            return items
        return tuple(items)
    if kind == 11:
        return {fdp.ConsumeIntInRange(0, 3): wild_value(fdp, depth + 1, victims)}
    if kind == 12:
        return range(fdp.ConsumeIntInRange(0, 6))
    if kind == 13:
        instance = kf.Lin(*typed_lin(fdp))
        victims.append(instance)
        return instance
    if kind == 14:
        instance = kf.Quad(*typed_quad(fdp))
        victims.append(instance)
        return instance
    if kind == 15:
        return Hook(fdp.ConsumeIntInRange(0, 9), fdp.ConsumeIntInRange(0, 6), victims)
    return [typed_indices(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]


def typed_index(fdp):
    pick = fdp.ConsumeIntInRange(0, 3)
    if pick == 0:
        return fdp.ConsumeIntInRange(TOP - 3, TOP)
    if pick == 1:
        return fdp.ConsumeIntInRange(0, TOP)
    return fdp.ConsumeIntInRange(0, 7)


def typed_indices(fdp, limit=6):
    values = [typed_index(fdp) for _ in range(fdp.ConsumeIntInRange(0, limit))]
    return sorted(set(values)) if fdp.ConsumeBool() else values


def typed_coef(fdp):
    return fdp.PickValueInList(SPECIAL_FLOATS) if fdp.ConsumeIntInRange(0, 3) == 0 else fdp.ConsumeFloat()


def typed_coefs(fdp, count):
    return [typed_coef(fdp) for _ in range(max(count + fdp.ConsumeIntInRange(-1, 1) * fdp.ConsumeBool(), 0))]


def typed_lin(fdp):
    index_list = typed_indices(fdp)
    return index_list, typed_coefs(fdp, len(index_list))


def typed_quad(fdp):
    index_list = typed_indices(fdp, 4)
    rows = [typed_indices(fdp, 4) for _ in range(max(len(index_list) + fdp.ConsumeIntInRange(-1, 1), 0))]
    coefs = [typed_coefs(fdp, len(row)) for row in rows]
    if fdp.ConsumeBool() and coefs:
        coefs.pop()
    return index_list, rows, coefs


def wild_call(fdp):
    entry = fdp.PickValueInList(ENTRY_POINTS)
    victims = []
    if entry == "setattr":
        target = kf.Lin(*typed_lin(fdp)) if fdp.ConsumeBool() else kf.Quad(*typed_quad(fdp))
        victims.append(target)
        function = lambda value: setattr(target, fdp.PickValueInList(ATTRIBUTES), value)  # noqa: E731
        parameters = ["value"]
    elif "." in entry:
        cls, method = entry.split(".")
        function = getattr(getattr(kf, cls), method)
        parameters = ["self"] + PARAMETERS[entry]
    else:
        function = getattr(kf, entry)
        parameters = PARAMETERS[entry]
    count = len(parameters) + (fdp.ConsumeIntInRange(-1, 1) if fdp.ConsumeIntInRange(0, 7) == 0 else 0)
    args = [wild_value(fdp, 0, victims) for _ in range(max(count, 0))]
    if "." in entry and args and fdp.ConsumeBool():
        args[0] = kf.Lin(*typed_lin(fdp)) if entry.startswith("Lin") else kf.Quad(*typed_quad(fdp))
    kwargs = {}
    while args and fdp.ConsumeIntInRange(0, 3) == 0:
        names = parameters + ["unknown"]
        kwargs[fdp.PickValueInList(names)] = args.pop()
    # A method's self (append changes it on purpose) is not an argument the promise covers.
    watched = args[1:] if "." in entry else args
    # Hooks may change arguments themselves; only calls without hooks must leave them as they were.
    hooked = any(isinstance(v, Hook) for v in walk(args + list(kwargs.values())))
    before = [snapshot(value) for value in watched]
    try:
        function(*args, **kwargs)
    except (Exception, InternalFailure, KeyboardInterrupt):
        pass
    after = [snapshot(value) for value in watched]
    if not hooked and before != after:
        raise Finding(f"{entry} changed an argument: {before} -> {after}")


def walk(values):
    for value in values:
        yield value
        if isinstance(value, (list, tuple)):
            yield from walk(value)


def snapshot(value):
    """A comparable copy of an argument, or None when it has no plain form."""
    try:
        if isinstance(value, (array.array, bytearray, bytes)):
            return ("buffer", type(value).__name__, bytes(value))
        if isinstance(value, np.ndarray):
            return ("ndarray", value.dtype.str, value.shape, value.tobytes())
        if isinstance(value, memoryview):
            return ("memoryview", value.format, value.tobytes())
        return cases.plain(value)
    except (TypeError, ValueError, RecursionError):
        return None


TYPED = {
    "times_coef_list": lambda f: ((typed_coef(f), typed_coefs(f, 4)), None),
    "times_lin": lambda f: ((typed_coef(f), ("Lin", typed_lin(f))), "Lin"),
    "times_coef_list_list": lambda f: ((typed_coef(f), [typed_coefs(f, 3) for _ in range(f.ConsumeIntInRange(0, 3))]),
                                       None),
    "times_quad": lambda f: ((typed_coef(f), ("Quad", typed_quad(f))), "Quad"),
    "add_lin": lambda f: ((("Lin", typed_lin(f)), ("Lin", typed_lin(f)), typed_coef(f), typed_coef(f)), "Lin"),
    "add_quad": lambda f: ((("Quad", typed_quad(f)), ("Quad", typed_quad(f)), typed_coef(f), typed_coef(f)), "Quad"),
    "pow_lin": lambda f: ((("Lin", typed_lin(f)),), "Quad"),
    "pow_cond_bin": lambda f: ((("Lin", typed_lin(f)), typed_coef(f)), "Quad"),
    "pow_lin_parallel": lambda f: ((("Lin", typed_lin(f)),), "Quad"),
    "prod_lin": lambda f: ((("Lin", typed_lin(f)), ("Lin", typed_lin(f))), "Quad"),
    "where_list": lambda f: ((typed_indices(f, 9), typed_index(f)), None),
    "quad_todict": lambda f: ((("Quad", typed_quad(f)), [typed_indices(f, 3) for _ in range(f.ConsumeIntInRange(0, 8))]),
                              None),
}


def build(arg):
    if isinstance(arg, tuple) and arg and arg[0] in ("Lin", "Quad"):
        return getattr(kf, arg[0])(*arg[1])
    return arg


def model_view(arg):
    if isinstance(arg, tuple) and arg and arg[0] in ("Lin", "Quad"):
        return comparison.narrow(arg[1])
    return comparison.narrow(arg)


def typed_call(fdp):
    names = [name for name in TYPED if name in FUNCTIONS]
    if not names:
        return
    name = fdp.PickValueInList(names)
    recipe, kind = TYPED[name](fdp)
    args = [build(arg) for arg in recipe]
    try:
        got = comparison.module_outcome(getattr(kf, name), args)
    except AssertionError as changed:
        raise Finding(f"{name}: {changed}") from None
    expected = comparison.model_outcome(lambda: getattr(model, name)(*[model_view(arg) for arg in recipe]), kind)
    problem = comparison.disagreement(got, expected)
    if problem is not None:
        raise Finding(f"{name} differs from the model: {problem}")


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 2) == 0:
        typed_call(fdp)
    else:
        wild_call(fdp)


def main():
    atheris.instrument_all()  # the harness itself too, so that its branches guide the search
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
