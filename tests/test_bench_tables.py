"""The measured tables of README.md and the guide (docs/*.md) are what tools/bench-tables makes from
the committed bench results.

No benchmark runs here: the tool reads bench/results*.json, and the reading of Markdown results
tables into that data is checked on small texts.
"""

import importlib.machinery
import importlib.util
import json
import os
import shutil

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_tool():
    path = os.path.join(ROOT, "tools", "bench-tables")
    loader = importlib.machinery.SourceFileLoader("bench_tables", path)
    spec = importlib.util.spec_from_loader("bench_tables", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


tool = load_tool()
results = tool.results


def readme():
    """The text of every page that may hold generated blocks (README.md and the guide's), joined."""
    texts = []
    for path in tool.pages():
        with open(path) as text:
            texts.append(text.read())
    return "\n".join(texts)


def test_readme_blocks_are_generated_from_the_committed_results():
    text = readme()
    names = [m["name"] for m in tool.BLOCK.finditer(text)]
    assert set(names) == set(tool.BLOCKS), "every block the tool makes is on one page, once"
    assert len(names) == len(set(names))
    assert tool.stale(text) == [], "run tools/bench-tables and commit the pages"


@pytest.fixture
def tree(tmp_path):
    """A copy of the committed results that a test may change."""
    shutil.copytree(os.path.join(ROOT, "bench"), tmp_path / "bench",
                    ignore=shutil.ignore_patterns("*.py", "*.png", "cext", "data", "__pycache__"))
    return tmp_path


def edit_cell(tree, name, heading, row, column, cell):
    path = tree / "bench" / (f"results_{name}.json" if name else "results.json")
    data = json.loads(path.read_text())
    found = next(t for t in data["tables"] if t["heading"].startswith(heading))
    at = found["columns"].index(column)
    found["rows"][row]["cells"][at] = cell
    found["rows"][row]["figures"][column] = results.figure(cell)
    path.write_text(json.dumps(data))


@pytest.mark.parametrize("name, heading, column, cell, shows", [
    ("model", "The modelling", "ours → BQM", "9.9 ms", "| TSP-style, n = 20 (15,600) | 9.9 ms, "),
    ("arrays", "Energies of", "korvalix.arrays.energies", "200.0 ms", "| **missed** |"),
    ("small_products", "One product", "korvalix.arrays.prod_lin", "2.50 µs", "2.50 µs"),
    ("", "Penalty workflow", "dimod / module", "3.1× ✗", "3.1× at n = 1000"),
])
def test_a_changed_figure_makes_its_block_stale(tree, name, heading, column, cell, shows):
    edit_cell(tree, name, heading, 0, column, cell)
    block = {"small_products": "arrays", "": "performance"}.get(name, name)
    text = readme()
    assert tool.stale(text, str(tree)) == [block]
    made = dict((m["name"], m["body"]) for m in tool.BLOCK.finditer(tool.generate(text, str(tree))))
    assert shows in made[block]
    # everything outside the blocks is left as it was
    assert tool.BLOCK.sub("", tool.generate(text, str(tree))) == tool.BLOCK.sub("", text)


def test_the_guide_shows_the_defaults_at_one_second_only(tree):
    data = json.loads((tree / "bench" / "results_defaults.json").read_text())
    found = next(t for t in data["tables"] if t["heading"].startswith("Gaps at a glance"))
    budgets = [row["cells"][found["columns"].index("budget")] for row in found["rows"]]
    text = readme()
    edit_cell(tree, "defaults", "Gaps at a glance", budgets.index("0.1 s"), "default", "77.77%")
    assert tool.stale(text, str(tree)) == []
    edit_cell(tree, "defaults", "Gaps at a glance", budgets.index("1 s"), "default", "88.88%")
    assert tool.stale(text, str(tree)) == ["defaults"]
    made = dict((m["name"], m["body"]) for m in tool.BLOCK.finditer(tool.generate(text, str(tree))))
    assert "| 88.88% |" in made["defaults"] and "77.77%" not in made["defaults"]


def test_a_hand_edit_inside_a_block_is_stale():
    head = "| TSP-style, n = 20 (15,600) | "
    text = readme()
    at = text.index(head) + len(head)
    text = text[:at] + "0" + text[at:]  # a figure typed over: 4.4 ms becomes 04.4 ms
    assert tool.stale(text) == ["model"]


@pytest.mark.parametrize("damage, message", [
    (lambda tree: os.remove(tree / "bench" / "results_model.json"), "results_model.json is missing"),
    (lambda tree: (tree / "bench" / "results_arrays.json").write_text('{"machine": {}, "peers": {}, "tables": []}'),
     "no table under a heading"),
])
def test_missing_data_is_named(tree, damage, message):
    damage(tree)
    with pytest.raises(tool.Missing, match=message):
        tool.generate(readme(), str(tree))


def test_an_unknown_block_is_refused():
    with pytest.raises(KeyError, match="bench:nothing"):
        tool.generate("<!-- bench:nothing -->\nold\n<!-- /bench -->\n")


@pytest.mark.parametrize("cell, expected", [
    ("4.7 ms", {"value": 4.7e-3, "unit": "s"}),
    ("2.46 µs", {"value": 2.46e-6, "unit": "s"}),
    ("1.62 s", {"value": 1.62, "unit": "s"}),
    ("35.4 ns", {"value": 35.4e-9, "unit": "s"}),
    ("10.8×", {"value": 10.8, "unit": "x"}),
    ("140x", {"value": 140.0, "unit": "x"}),
    ("**11.99×**", {"value": 11.99, "unit": "x"}),
    ("0.93× ✓", {"value": 0.93, "unit": "x"}),
    ("4,501,500", {"value": 4501500.0, "unit": ""}),
    ("-525480", {"value": -525480.0, "unit": ""}),
    ("190.4 M/s", {"value": 190.4, "unit": "M/s"}),
    ("—", None),
    ("n = 20", None),
    ("32.2 ms (9%)", None),
])
def test_figures_read_from_cells(cell, expected):
    got = results.figure(cell)
    if expected is None:
        assert got is None
    else:
        assert got["unit"] == expected["unit"]
        assert got["value"] == pytest.approx(expected["value"])


def test_tables_read_from_markdown():
    text = "\n".join([
        "# Title", "", "| a | b |", "|---|---|", "| x | 1 |",
        "## The sum", "", "Some text.", "",
        "| k | per entry | fold | per entry |", "|---:|---:|---:|---:|",
        "| 10 | 105 ns | 52.1 µs | 95 ns |",
        "| 100 | 84 ns | 1.1 ms | 198 ns |",
        "", "A line with | a bar that is no table.",
    ])
    first, second = results.tables(text)
    assert (first["heading"], first["columns"]) == ("Title", ["a", "b"])
    assert second["heading"] == "The sum"
    # a repeated column keeps both figures
    assert second["columns"] == ["k", "per entry", "fold", "per entry #2"]
    assert [row["cells"][0] for row in second["rows"]] == ["10", "100"]
    assert second["rows"][1]["figures"]["per entry #2"]["value"] == pytest.approx(198e-9)
    assert second["rows"][1]["figures"]["fold"]["value"] == pytest.approx(1.1e-3)


def test_a_written_results_file_has_its_data_beside_it(tmp_path):
    path = tmp_path / "results_x.md"
    results.write(str(path), "# X\n\n| case | time |\n|---|---|\n| one | 2.0 ms |\n", {"dimod": "0.12.24"})
    data = json.loads((tmp_path / "results_x.json").read_text())
    assert path.read_text().startswith("# X")
    assert data["peers"] == {"dimod": "0.12.24"}
    assert {"date", "cpu", "cores", "python"} <= set(data["machine"])
    assert data["tables"][0]["rows"][0]["figures"]["time"] == {"value": pytest.approx(2e-3), "unit": "s"}
