"""Labels are one namespace under ==: a name, and every label an array, an integer, a slack or an
encoding rule generates, is either free or refused with ValueError naming the clash; nothing is
replaced, and every label of a compiled model decodes to its own slot."""

from __future__ import annotations

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalix as kx


def state(m: kx.Model) -> tuple:
    q = m.compile()
    return (m.num_variables, q.labels, {n: (c.kind, c.weight) for n, c in m.constraints.items()}, q.to_dict())


CLASHES = [
    ("integer name, then an array of its head",
     lambda m: m.integer(("y", 0), 0, 3), lambda m: m.binary_array("y", 2), "('y', 0)"),
    ("array, then an integer named like an element",
     lambda m: m.binary_array("y", 2), lambda m: m.integer(("y", 0), 0, 3), "('y', 0)"),
    ("integer name, then an integer array of its head",
     lambda m: m.integer(("a", 0), 0, 3), lambda m: m.integer_array("a", 1, 0, 3), "('a', 0)"),
    ("integer array, then an integer named like an element",
     lambda m: m.integer_array("a", 2, 0, 3), lambda m: m.integer(("a", 1), 0, 3), "('a', 1)"),
    ("integer array, then an array of its name",
     lambda m: m.integer_array("a", 2, 0, 3), lambda m: m.binary_array("a", 2), "label 'a' is already"),
    ("integer array element's slots, then a binary",
     lambda m: m.integer_array("a", 2, 0, 3), lambda m: m.binary((("a", 1), 0)), "(('a', 1), 0)"),
    ("binary, then an integer array generating slot labels that equal it",
     lambda m: m.binary((("a", 1), 1)), lambda m: m.integer_array("a", 2, 0, 3), "(('a', 1), 1)"),
    ("user array 'slack', then an inequality named 0",
     lambda m: (m.binary_array("slack", 2), m.binary("z")),
     lambda m: m.add_inequality(0, m.linear(["z"], [1.0]), "<=", 0, 1.0), "('slack', 0)"),
    ("inequality named 1, then an array 'slack'",
     lambda m: m.add_inequality(1, m.binary("z"), "<=", 0, 1.0), lambda m: m.binary_array("slack", 2), "('slack', 1)"),
    ("True is 1", lambda m: m.binary_array("x", 3), lambda m: m.binary(("x", True)), "('x', True)"),
    ("1.0 is 1", lambda m: m.binary_array("x", 3), lambda m: m.binary(("x", 1.0)), "('x', 1.0)"),
    ("numpy int is 1", lambda m: m.binary_array("x", 3), lambda m: m.binary(("x", np.int64(1))), "already"),
    ("a float label, then an array of its head",
     lambda m: m.binary(("x", 2.0)), lambda m: m.binary_array("x", 3), "('x', 2.0)"),
    ("True-named integer slot", lambda m: m.integer("k", 0, 5), lambda m: m.binary(("k", True)), "('k', True)"),
    ("integer, then a binary named like its slot",
     lambda m: m.integer("k", 0, 5), lambda m: m.binary(("k", 2)), "('k', 2)"),
    ("binary, then an integer whose slot it names",
     lambda m: m.binary(("k", 2)), lambda m: m.integer("k", 0, 5), "('k', 2)"),
    ("user constraint named like an array element's rule",
     lambda m: m.add_one_hot(("encoding", ("a", 1)), m.binary_array("u", 2), 1.0),
     lambda m: m.integer_array("a", 2, 0, 3, "one-hot", penalty=1.0), "('encoding', ('a', 1))"),
    ("user constraint named like a slack's rule",
     lambda m: (m.add_one_hot(("encoding", ("slack", "c")), m.binary_array("u", 2), 1.0), m.binary("z")),
     lambda m: m.add_inequality("c", m.linear(["z"], [1.0]), "<=", 0, 1.0, encoding="order"),
     "('encoding', ('slack', 'c'))"),
]


@pytest.mark.parametrize("name, first, second, named", CLASHES, ids=[c[0] for c in CLASHES])
def test_clashes_are_refused_and_change_nothing(name, first, second, named) -> None:
    m = kx.Model()
    first(m)
    before = state(m)
    with pytest.raises(ValueError, match=re.escape(named)):
        second(m)
    assert state(m) == before


def test_labels_equal_under_eq_find_the_same_variable() -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    k = m.integer("k", 0, 5)
    for label, slot in [(("x", True), 1), (("x", 1.0), 1), (("x", np.int32(2)), 2), (("k", True), 4)]:
        assert m.registry.slot(label) == slot
    expr = m.linear([("x", True), ("x", 1)], [1.0, 2.0])
    assert expr.terms()[0].tolist() == [1] and expr.terms()[1].tolist() == [3.0]
    assert (x[1] - expr).terms()[1].tolist() == [-2.0]
    assert k.info.size == 3


def test_an_integer_with_no_slots_still_reserves_its_name() -> None:
    m = kx.Model()
    m.integer("k", 4, 4)
    with pytest.raises(ValueError, match="label 'k' is already in the model"):
        m.binary("k")
    m.binary(("k", 0))  # an integer of no slots generates no slot labels


# Random sequences of registrations over a small alphabet of names, so that clashes are frequent.
HEADS = ["a", "y", 0, ("a", 0), ("slack", 0), "slack"]
INDEX = st.sampled_from([0, 1, True, 1.0, 2])
LABEL = st.one_of(st.sampled_from(HEADS), st.tuples(st.sampled_from(HEADS), INDEX))
OPS = st.one_of(
    st.tuples(st.just("binary"), LABEL),
    st.tuples(st.just("binary_array"), st.sampled_from(HEADS), st.integers(0, 3)),
    st.tuples(st.just("integer"), LABEL, st.integers(0, 4)),
    st.tuples(st.just("integer_array"), st.sampled_from(HEADS), st.integers(0, 3)),
    st.tuples(st.just("slack"), st.sampled_from([0, 1, "a", ("a", 0)])),
)


def apply(m: kx.Model, op: tuple) -> None:
    kind, *args = op
    if kind == "binary":
        m.binary(args[0])
    elif kind == "binary_array":
        m.binary_array(args[0], args[1])
    elif kind == "integer":
        m.integer(args[0], 0, args[1], "one-hot", penalty=1.0)
    elif kind == "integer_array":
        m.integer_array(args[0], args[1], 0, 2)
    else:
        m.add_inequality(args[0], m.linear([], []) + 1, "<=", 2, 1.0)


@settings(max_examples=300, deadline=None)
@given(st.lists(OPS, max_size=8))
def test_every_label_is_unique_and_decodes_to_its_slot(ops) -> None:
    m = kx.Model()
    for op in ops:
        before = (m.num_variables, m.registry.labels(), list(m.constraints))
        try:
            apply(m, op)
        except ValueError:
            assert (m.num_variables, m.registry.labels(), list(m.constraints)) == before
    q = m.compile()
    labels = q.labels
    for slot, label in enumerate(labels):
        assert m.registry.slot(label) == slot
        assert sum(1 for other in labels if other == label) == 1
    d = q.decode(np.zeros(q.num_variables, dtype=np.int8))
    integers = {i.label for i in m.registry.integers}
    assert set(d.values) == {lab for lab in labels if m.registry.block_of(m.registry.slot(lab)).integer is None} | integers
