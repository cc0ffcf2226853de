"""A module call against the reference model: both outcomes in one plain form, and how they differ.
Shared by the differential tests and the fuzz harness."""

import reference_model as model
from reliability_cases import message_matches, plain, snapshot
from support import InternalFailure


def narrow(lists):
    """The model's view of converted lists: coefficients narrowed to float32, nested as given."""
    if isinstance(lists, (list, tuple)):
        return type(lists)(narrow(item) for item in lists)
    if isinstance(lists, float):
        return model.f32(lists)
    return lists


def module_outcome(function, args):
    """("ok", plain result) or ("fail", message) of function(*args); the arguments must come back
    as they were."""
    before = snapshot(args)
    try:
        outcome = ("ok", plain(function(*args)))
    except InternalFailure as failure:
        outcome = ("fail", str(failure))
    assert snapshot(args) == before, "an argument changed"
    return outcome


def model_outcome(compute, kind):
    """The same form for the model's compute(); `kind` ("Lin", "Quad" or None) says what its
    tuple of lists stands for."""
    try:
        value = compute()
    except model.ModelFailure as failure:
        return ("fail", failure.args[0])
    if kind == "Lin":
        return ("ok", ("Lin", plain(list(value[0])), plain(list(value[1]))))
    if kind == "Quad":
        return ("ok", ("Quad", plain(list(value[0])), plain([list(r) for r in value[1]]),
                       plain([list(r) for r in value[2]])))
    return ("ok", plain(value))


def disagreement(got, expected):
    """None when the outcomes agree (failures by their messages), else a description."""
    if got[0] == "fail" and expected[0] == "fail":
        return None if message_matches(got[1], expected[1]) else f"message {got[1]!r}, model {expected[1]!r}"
    return None if got == expected else f"{got} != model's {expected}"
