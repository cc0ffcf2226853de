"""The summary of a model and of its compiled QUBO: every field against values computed here from
the dense matrix and the model's own parts, the precision margin at the edge of float32, and the
text and HTML tables."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

import korvalix as kx


def small_model() -> kx.Model:
    m = kx.Model()
    x = m.binary_array("x", (2, 3))
    y = m.binary("y")
    k = m.integer("k", -2, 5)
    h = m.integer("h", 0, 2, "one-hot", penalty=4.0)
    u = m.integer("u", 0, 3, "unary")
    m.minimize(x.dot(np.arange(6.0).reshape(2, 3) - 2.5) + 3 * k * y - h * u + 1.25)
    m.add_one_hot("row", x[0, :], 2.0)
    m.add_inequality("cap", x[1, :].sum() + k, "<=", 4, 3.0)
    m.add_at_most_one("few", [y, ("x", 1, 1)], 1.5)
    m.add_equality("same", u - h, 0, 0.5)
    return m


def exact_limit(m: kx.Model) -> int:
    """Where the model's coefficient type stops holding every integer."""
    return {"float32": 2**24, "float64": 2**53}[np.dtype(getattr(m, "dtype", np.float32)).name]


def dense_facts(dense: np.ndarray) -> dict[str, object]:
    """What the summary reports, from the upper-triangular matrix."""
    n = dense.shape[0]
    diag = np.diagonal(dense)
    upper = np.triu(dense, 1)
    nonzero = np.abs(dense[dense != 0])
    full = np.abs(upper) + np.abs(upper).T + np.diag(np.abs(diag))
    return {
        "num_linear": int(np.count_nonzero(diag)),
        "num_interactions": int(np.count_nonzero(upper)),
        "density": np.count_nonzero(upper) / (n * (n - 1) / 2),
        "coefficient_range": (float(nonzero.min()), float(nonzero.max())),
        "coefficient_ratio": float(nonzero.max() / nonzero.min()),
        "largest_row": float(full.sum(axis=1).max()),
    }


def test_the_fields_of_a_small_model_match_values_computed_independently() -> None:
    m = small_model()
    compiled = m.compile()
    s = m.summary()
    assert s == compiled.summary()
    for field, expected in dense_facts(compiled.to_dense()).items():
        assert getattr(s, field) == pytest.approx(expected), field
    assert s.num_variables == compiled.num_variables == 6 + 1 + 3 + 3 + 3 + 3
    assert s.offset == compiled.offset
    assert s.dtype == np.dtype(getattr(m, "dtype", np.float32)).name
    assert s.exact_limit == exact_limit(m) and s.integral is False
    assert s.precision_margin == pytest.approx(exact_limit(m) / s.largest_row)
    assert [(v.kind, v.encoding, v.count, v.slots) for v in s.variables] == [
        ("binary array", None, 1, 6), ("binary", None, 1, 1), ("integer", "log", 1, 3),
        ("integer", "one-hot", 1, 3), ("integer", "unary", 1, 3), ("slack", "log", 1, 3)]
    cons = m.constraints
    slack = cons["cap"].slack
    assert slack is not None
    rows = {c.name: c for c in s.constraints}
    assert list(rows) == list(cons)
    for name, con in cons.items():
        lhs_slots = con.lhs.terms()[0].size + (slack.size if name == "cap" else 0)
        block_entries = sum(len(row) for row in con.block.index_list_list)
        assert (rows[name].kind, rows[name].slots, rows[name].weight, rows[name].entries) == (
            con.kind, lhs_slots, con.weight, block_entries), name


def test_the_variables_are_grouped_by_kind_and_encoding() -> None:
    m = kx.Model()
    m.integer("a", 0, 3, "unary")
    m.integer("b", 0, 3, "log")
    m.integer_array("c", 2, 0, 3, "unary")
    m.integer("d", 0, 3, "order", penalty=1.0)
    m.add_inequality("ge", m.binary("z") + m.binary("w"), ">=", 1, 1.0, encoding="one-hot")
    got = [(v.kind, v.encoding, v.count, v.slots) for v in m.summary().variables]
    assert got == [("integer", "unary", 3, 9), ("integer", "log", 1, 2), ("integer", "order", 1, 3),
                   ("binary", None, 2, 2), ("slack", "one-hot", 1, 2)]


def test_the_rows_follow_a_reweighted_qubo() -> None:
    compiled = small_model().compile()
    again = compiled.reweighted({"cap": 7.0}).summary()
    assert {c.name: c.weight for c in again.constraints}["cap"] == 7.0
    assert again.offset == compiled.reweighted({"cap": 7.0}).offset


@pytest.mark.parametrize("coef, integral, margin", [
    (lambda limit: limit / 16, True, lambda limit: 16.0),   # one coefficient: its own row
    (lambda limit: 3.0, True, lambda limit: limit / 3.0),
    (lambda limit: 0.5, False, lambda limit: 2.0 * limit),
    (lambda limit: 2.0 * limit, True, lambda limit: 0.5),  # past the point where integers are skipped
])
def test_the_precision_margin_is_the_distance_to_the_last_exact_integer(coef, integral: bool, margin) -> None:
    m = kx.Model()
    limit = exact_limit(m)
    x = m.binary("x")
    m.minimize(coef(limit) * x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the summary says it; it does not warn
        s = m.summary()
    assert (s.integral, s.largest_row, s.precision_margin) == (integral, coef(limit), margin(limit))


def test_the_margin_counts_a_row_of_many_small_couplings() -> None:
    m = kx.Model()
    x = m.binary_array("x", 5)
    c = float(exact_limit(m) // 8)
    # the last slot's row: its couplings sit in its column (row <= column), its linear term on the diagonal
    m.minimize(kx.quicksum(c * x[j] * x[4] for j in range(4)) + c * x[4])
    s = m.summary()
    assert s.coefficient_range == (c, c)
    assert s.largest_row == 5 * c
    assert s.precision_margin == pytest.approx(8 / 5)


def test_an_empty_model() -> None:
    s = kx.Model().summary()
    assert (s.num_variables, s.num_linear, s.num_interactions, s.density) == (0, 0, 0, 0.0)
    assert s.coefficient_range is None and s.coefficient_ratio is None
    assert math.isinf(s.precision_margin) and s.variables == () and s.constraints == ()
    assert "slots" in str(s) and "<table>" in s._repr_html_()


def test_the_text_and_html_tables() -> None:
    m = small_model()
    m.add_one_hot("<b>&", m.binary_array("z", 2), 1.0)
    s = m.summary()
    text = str(s)
    assert repr(s) == text
    assert "interactions" in text and f"precision ({s.dtype})" in text
    for name in ("'row'", "'cap'", "'few'", "'same'"):
        assert name in text
    page = s._repr_html_()
    assert "&lt;b&gt;&amp;" in page and "<b>&" not in page
    assert m._repr_html_() == page == m.compile()._repr_html_()


def test_a_model_that_does_not_compile_has_no_html_table() -> None:
    m = kx.Model()
    big = 0.75 * float(np.finfo(getattr(m, "dtype", np.float32)).max)
    x = m.binary_array("x", 2)
    m.minimize(big * x[0] + big * x[1])
    m.add_equality("big", x.sum(), 0, weight=big)  # (x0 + x1)**2: big more on each diagonal entry
    with pytest.raises(ValueError, match="overflowed"):
        m.summary()
    assert m._repr_html_() is None
