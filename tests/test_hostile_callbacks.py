"""Hostile callbacks: __index__, __float__, __iter__ and __len__ hooks that mutate the
list being converted, read or write the instances of the same call, raise, or call module
functions again. Each gives the documented error or result, and leaves instances usable."""

import re
import signal
import subprocess
import sys

import pytest

import korvalixfunc as kf
from reliability_cases import plain
from support import InternalFailure


def needs(*names):
    missing = [name for name in names if name not in kf.__all__]
    assert not missing, f"not registered: {missing}"


class Hook:
    """A number whose conversion runs `action` first and then yields `value`."""

    def __init__(self, value, action=lambda: None):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def raising(error):
    def action():
        raise error

    return action


# --- hooks that change the list being converted -------------------------------------------------


def test_clearing_the_index_list_stops_its_conversion():
    needs("where_list")
    items = [1, None, 3, 4]
    items[1] = Hook(2, items.clear)
    assert kf.where_list(items, 3) == (False, 2)  # converted [1, 2]: read like the list's iterator
    assert items == []


def test_growing_the_list_extends_its_conversion():
    items = [1.5, None]
    items[1] = Hook(2.5, lambda: items.append(3.5))
    lin = kf.Lin([0, 1, 2], items)
    assert lin.coef_list == [1.5, 2.5, 3.5]


def test_replacing_elements_behind_the_conversion():
    items = [1, None, 3]
    items[1] = Hook(2, lambda: items.__setitem__(0, "not read again"))
    items.append(Hook(4, lambda: items.__setitem__(3, 40)))  # the element being converted goes
    assert kf.Lin(items, [1.0] * 4).index_list == [1, 2, 3, 4]


def test_clearing_the_outer_list_from_an_inner_element():
    needs("times_coef_list_list")
    rows = [[1.0, None], [5.0]]
    rows[0][1] = Hook(2.0, rows.clear)
    assert kf.times_coef_list_list(2.0, rows) == [[2.0, 4.0]]


def test_dropping_the_row_being_converted():
    row = [1, None, 3]
    rows = [row, [7]]
    row[1] = Hook(2, lambda: rows.__setitem__(0, []))
    del row
    quad = kf.Quad([0, 1], rows, [[1.0], [1.0]])
    assert quad.index_list_list == [[1, 2, 3], [7]]


# --- hooks that touch the instances of the same call --------------------------------------------


def writer(instance):
    field = "coef_list" if isinstance(instance, kf.Lin) else "coef_list_list"
    return lambda: setattr(instance, field, [[9.0]] if field == "coef_list_list" else [9.0])


def appender(lin):
    return lambda: lin.append(9, 9.0)


def reader(instance):
    return lambda: instance.index_list


def later_argument_cases():
    """(name, instance held by the call, args builder given the hook for a later argument)."""
    lin = kf.Lin([1, 2], [1.5, 2.5])
    quad = kf.Quad([1, 2], [[1, 2], [2]], [[1.5, 2.5], [3.5]])
    return [
        ("pow_cond_bin", lin, lambda hook: (lin, hook)),
        ("add_lin", lin, lambda hook: (lin, kf.Lin([2], [1.0]), hook, 1.0)),
        ("add_lin", lin, lambda hook: (kf.Lin([2], [1.0]), lin, 1.0, hook)),
        ("add_quad", quad, lambda hook: (quad, quad, 1.0, hook)),
        ("obj_bin", quad, lambda hook: (quad, kf.Lin([], []), [0, hook, 4], [[1.0]] * 3, [[0.0]] * 3)),
        ("obj_bin", lin, lambda hook: (kf.Quad([], [], []), lin, [0, 2, 4], [[1.0], [hook], [1.0]], [[0.0]] * 3)),
        ("quad_todict", quad, lambda hook: (quad, [[0, 0], [0, hook], [0, 2]])),
    ]


CASE_IDS = ["pow_cond_bin", "add_lin-a", "add_lin-a_", "add_quad", "obj_bin-quad", "obj_bin-lin", "quad_todict"]


WRITES = [(case, writer) for case in range(len(CASE_IDS))] + [
    (case, appender) for case, (_, instance, _) in enumerate(later_argument_cases()) if isinstance(instance, kf.Lin)]


@pytest.mark.parametrize("case, make_action", WRITES,
                         ids=[f"{CASE_IDS[case]}-{action.__name__}" for case, action in WRITES])
def test_writing_an_instance_the_call_holds_is_refused(case, make_action):
    name, instance, build = later_argument_cases()[case]
    needs(name)
    before = plain(instance)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        getattr(kf, name)(*build(Hook(1, make_action(instance))))
    assert plain(instance) == before
    # The call released its access: the instance can be changed again.
    instance.index_list = [5]
    assert instance.index_list == [5]


@pytest.mark.parametrize("case", range(len(CASE_IDS)), ids=CASE_IDS)
def test_reading_an_instance_the_call_holds_is_allowed(case):
    name, instance, build = later_argument_cases()[case]
    needs(name)
    expected = plain(getattr(kf, name)(*build(1)))
    assert plain(getattr(kf, name)(*build(Hook(1, reader(instance))))) == expected


def test_an_instance_changed_before_it_is_converted_is_read_as_changed():
    needs("times_lin")
    lin = kf.Lin([1, 2], [1.5, 2.5])
    result = kf.times_lin(Hook(2.0, lambda: setattr(lin, "coef_list", [4.0])), lin)
    assert (result.index_list, result.coef_list) == ([1, 2], [8.0])


def test_same_instance_twice_with_a_hook_between():
    needs("add_lin")
    lin = kf.Lin([1, 3], [1.0, 2.0])
    result = kf.add_lin(lin, lin, Hook(1.0, lambda: kf.add_lin(lin, lin, 1.0, 1.0)), 1.0)
    assert (result.index_list, result.coef_list) == ([1, 3], [2.0, 4.0])


# --- hooks that raise ----------------------------------------------------------------------------


class TypeErrorSubclass(TypeError):
    pass


RAISED = [
    (ValueError("boom"), ValueError, "^boom$"),
    (TypeError("boom"), TypeError, "^argument 'coef_list': boom$"),
    (TypeErrorSubclass("boom"), TypeErrorSubclass, "^boom$"),
    (OverflowError("big"), OverflowError, "^big$"),
    (MemoryError(), MemoryError, None),
    (KeyboardInterrupt(), KeyboardInterrupt, None),
    (RecursionError("deep"), RecursionError, "^deep$"),
]


@pytest.mark.parametrize("error, expected, message", RAISED, ids=[type(r[0]).__name__ for r in RAISED])
def test_an_exception_from_a_hook_passes_by_the_prefix_rule(error, expected, message):
    needs("times_coef_list")
    with pytest.raises(expected, match=message) as raised:
        kf.times_coef_list(2.0, [1.0, Hook(1.0, raising(error))])
    assert raised.value.__cause__ is None


def test_prefixed_error_keeps_the_hooks_cause():
    needs("times_coef_list")
    cause = KeyError("why")
    error = TypeError("boom")
    error.__cause__ = cause
    with pytest.raises(TypeError, match=re.escape("argument 'coef_list': boom")) as raised:
        kf.times_coef_list(2.0, [Hook(1.0, raising(error))])
    assert raised.value.__cause__ is cause


class Returns:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __float__(self):
        return self.value


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: kf.Lin([Returns("x")], [1.0]), "argument 'index_list': __index__ returned non-int (type str)"),
        (lambda: kf.Lin([1], [Returns("x")]), "argument 'coef_list': Returns.__float__ returned non-float (type str)"),
    ],
    ids=["index", "float"],
)
def test_hooks_returning_the_wrong_type(make, message):
    with pytest.raises(TypeError, match="^" + re.escape(message)):
        make()


class Sequence:
    """A sequence whose protocol methods run hooks."""

    def __init__(self, items, on_iter=None, on_len=None):
        self.items = items
        self.on_iter = on_iter
        self.on_len = on_len

    def __len__(self):
        if self.on_len:
            self.on_len()
        return len(self.items)

    def __getitem__(self, position):
        return self.items[position]

    def __iter__(self):
        if self.on_iter:
            self.on_iter()
        return iter(self.items)


class Interrupt(BaseException):
    pass


# A failing __len__ only costs the reservation when its error is an Exception; an interrupt or
# any other BaseException ends the conversion with itself.
@pytest.mark.parametrize(
    "sequence, expected, message",
    [
        (Sequence([1, 2], on_iter=raising(TypeError("no iter"))), TypeError, "^argument 'index_list': no iter$"),
        (Sequence([1, 2], on_iter=raising(RuntimeError("no iter"))), RuntimeError, "^no iter$"),
        (Sequence([1, 2], on_len=raising(RuntimeError("no len"))), None, None),
        (Sequence([1, 2], on_len=raising(TypeError("no len"))), None, None),
        (Sequence([1, 2], on_len=raising(ValueError("no len"))), None, None),
        (Sequence([1, 2], on_len=raising(KeyboardInterrupt("stop"))), KeyboardInterrupt, "^stop$"),
        (Sequence([1, 2], on_len=raising(SystemExit(3))), SystemExit, "^3$"),
        (Sequence([1, 2], on_len=raising(Interrupt("own"))), Interrupt, "^own$"),
        (Sequence([1, 2], on_len=lambda: signal.raise_signal(signal.SIGINT)), KeyboardInterrupt, None),
    ],
    ids=["iter-TypeError", "iter-RuntimeError", "len-RuntimeError", "len-TypeError", "len-ValueError",
         "len-KeyboardInterrupt", "len-SystemExit", "len-BaseException", "len-SIGINT"],
)
def test_sequence_protocol_hooks(sequence, expected, message):
    # Python's own SIGINT handler, even in a process started with SIGINT ignored (a command run
    # in the background of a script), where raise_signal would do nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        check_sequence_protocol_hook(sequence, expected, message)
    finally:
        signal.signal(signal.SIGINT, previous)


def check_sequence_protocol_hook(sequence, expected, message):
    if expected is None:
        assert kf.Lin(sequence, [1.0, 2.0]).index_list == [1, 2]
    else:
        with pytest.raises(expected, match=message):
            kf.Lin(sequence, [1.0, 2.0])


class InterruptedLength(list):
    def __len__(self):
        raise KeyboardInterrupt("stop")


@pytest.mark.parametrize(
    "call",
    [
        lambda: kf.Lin(InterruptedLength([1]), []),
        lambda: kf.Quad([0], [InterruptedLength([1])], [[1.0]]),
    ],
    ids=["list-subclass", "inner-row"],
)
def test_interrupted_len_is_not_lost(call):
    with pytest.raises(KeyboardInterrupt, match="^stop$"):
        call()


def test_internal_failure_raised_by_len_is_resumed(capfd):
    def fail_inside():
        kf.Quad([5], [[5]], [[1.0]]).todense()

    with pytest.raises(InternalFailure) as raised:
        kf.Lin(Sequence([1], on_len=fail_inside), [1.0])
    assert raised.value.args == ("index out of bounds: the len is 1 but the index is 5",)
    assert "came back from Python code" in capfd.readouterr().err


@pytest.mark.parametrize("field", ["coef_list", "index_list"])
def test_iter_hook_writing_the_instance_the_call_holds(field):
    needs("obj_bin")
    lin = kf.Lin([0], [1.0])
    rows = Sequence([[1.0]], on_iter=lambda: setattr(lin, field, [2]))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        kf.obj_bin(kf.Quad([], [], []), lin, [0], rows, [[0.0]])
    assert (lin.index_list, lin.coef_list) == ([0], [1.0])


def test_internal_failure_raised_inside_a_hook_is_resumed(capfd):
    needs("where_list")

    def fail_inside():
        kf.Quad([5], [[5]], [[1.0]]).todense()

    with pytest.raises(InternalFailure) as raised:
        kf.where_list([1, Hook(2, fail_inside)], 1)
    assert raised.value.args == ("index out of bounds: the len is 1 but the index is 5",)
    assert "came back from Python code" in capfd.readouterr().err


# --- hooks that call module functions ------------------------------------------------------------


def test_recursive_calls_from_hooks():
    needs("times_coef_list")

    def nested(depth):
        if depth == 0:
            return 1.0
        return Hook(1.0, lambda: kf.times_coef_list(2.0, [nested(depth - 1)]))

    assert kf.times_coef_list(3.0, [nested(40), 2.0]) == [3.0, 6.0]


def test_hook_calling_a_parallel_function_on_the_same_instance():
    needs("pow_cond_bin", "pow_lin_parallel", "prod_lin")
    lin = kf.Lin(list(range(40)), [k * 0.25 for k in range(40)])
    expected = plain(kf.pow_cond_bin(lin, 0.5))
    seen = []

    def busy():
        seen.append(plain(kf.pow_lin_parallel(lin)))
        seen.append(plain(kf.prod_lin(lin, lin)))

    assert plain(kf.pow_cond_bin(lin, Hook(0.5, busy))) == expected
    assert seen[0] == plain(kf.pow_lin(lin)) and seen[1] == plain(kf.prod_lin(lin, lin))


# --- hooks that drop the caller's references to the arguments -----------------------------------

# Run in a child interpreter, since a value read after it was freed kills the process. The hook
# clears every dict that holds exactly the call's keyword arguments (the caller's and the one the
# interpreter built for the call), so only the call itself still refers to the later arguments.
DROPPED_ARGUMENTS = """
import gc
import korvalixfunc as kf

class Clearing:
    def __init__(self, names):
        self.names = set(names)
    def clear(self):
        for held in gc.get_objects():
            if type(held) is dict and held.keys() == self.names:
                held.clear()
    def __index__(self):
        self.clear()
        return 1
    def __float__(self):
        self.clear()
        return 1.0

def call(function, first, **values):
    hook = Clearing(values)
    values[first] = hook if first == "a" else [hook]
    return function(**values)

floats = [float(k) for k in range(1000)]
rows = [[k] for k in range(1000)]
coef_rows = [[0.5] * 50 for _ in range(1000)]
CALL
gc.collect()
assert kf.Lin([3], [4.0]).coef_list == [4.0]
print("done")
"""


@pytest.mark.parametrize(
    "call, shows",
    [
        ("print(call(kf.Lin, 'index_list', index_list=0, coef_list=floats[:]).coef_list[-1])", "999.0"),
        ("print(call(lambda **kw: kf.Lin.__new__(kf.Lin, **kw), 'index_list', index_list=0, coef_list=floats[:])"
         ".coef_list[-1])", "999.0"),
        ("print(call(kf.Quad, 'index_list', index_list=0, index_list_list=[r[:] for r in rows],"
         " coef_list_list=[r[:] for r in coef_rows]).index_list_list[-1])", "[999]"),
        ("print(call(lambda **kw: kf.Quad.__new__(kf.Quad, **kw), 'index_list', index_list=0,"
         " index_list_list=[r[:] for r in rows], coef_list_list=[r[:] for r in coef_rows]).coef_list_list[-1][-1])",
         "0.5"),
        ("print(call(kf.times_lin, 'a', a=0, lin=kf.Lin(list(range(1000)), floats)).coef_list[-1])", "999.0"),
    ],
    ids=["Lin", "Lin.__new__", "Quad", "Quad.__new__", "module-function"],
)
def test_hook_dropping_the_keyword_arguments(call, shows):
    script = DROPPED_ARGUMENTS.replace("CALL", call)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [shows, "done"]
