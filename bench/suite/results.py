"""Results as data: a bench script's Markdown tables read into cases with figures and units, and
written as bench/results_X.json beside bench/results_X.md, which tools/bench-tables turns into the
README's measured tables. Standard library only."""

import contextlib
import datetime
import io
import json
import os
import platform
import re
import sys

# A figure in a table cell: a number (digit groups allowed) and the unit after it.
_NUMBER = re.compile(r"^(?P<value>[-−]?\d[\d,]*(?:\.\d+)?)\s*(?P<unit>ns|µs|us|ms|s|x|×|%|B|KiB|MiB|GiB|M/s)?$")
_SECONDS = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def fmt(seconds, small_digits=1):
    """Seconds as the bench scripts print them: s or ms, below a millisecond µs with `small_digits`
    decimals (None: ms with one decimal)."""
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3 or small_digits is None:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.{small_digits}f} µs"


def figure(cell):
    """{"value", "unit"} of a cell that is one figure ("4.7 ms" -> 0.0047 s, "10.8×" -> 10.8 x,
    "15,600" -> 15600), or None for text. Times are given in seconds."""
    text = re.sub(r"\s*[✓✗]$", "", cell.strip().strip("*").replace("\u2009", " "))  # a verdict mark after it
    match = _NUMBER.match(text)
    if not match:
        return None
    value = float(match["value"].replace(",", "").replace("−", "-"))
    unit = match["unit"] or ""
    if unit in _SECONDS:
        return {"value": value * _SECONDS[unit], "unit": "s"}
    if unit in ("x", "×"):
        return {"value": value, "unit": "x"}
    return {"value": value, "unit": unit}


def _cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def tables(markdown):
    """The tables of a Markdown text: per table its heading (the last one above it), its columns,
    and per row (a case) the cells as written and the figures read from them."""
    found, heading, lines = [], "", markdown.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        is_table = (line.startswith("|") and i + 1 < len(lines)
                    and re.fullmatch(r"\|?(\s*:?-+:?\s*\|)+\s*:?-*:?\s*", lines[i + 1].strip()))
        if not is_table:
            i += 1
            continue
        names = _cells(line)  # a repeated column name gets its rank: "per entry", "per entry #2"
        columns = [f"{name} #{names[:k].count(name) + 1}" if name in names[:k] else name
                   for k, name in enumerate(names)]
        rows = []
        i += 2
        while i < len(lines) and lines[i].startswith("|"):
            cells = _cells(lines[i])
            rows.append({"cells": cells,
                         "figures": {column: got for column, cell in zip(columns, cells)
                                     if (got := figure(cell)) is not None}})
            i += 1
        found.append({"heading": heading, "columns": columns, "rows": rows})
    return found


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def machine():
    """The machine a run was made on; `load` is the load average over the last minute as it ended
    (a shared machine's figures are read against it)."""
    return {"date": datetime.date.today().isoformat(), "cpu": cpu_name(), "cores": os.cpu_count(),
            "load": round(os.getloadavg()[0], 1), "python": platform.python_version(),
            "system": f"{platform.system()} {platform.release()}"}


def data(markdown, peers, measured=None):
    """The JSON record of one results file. measured: the machine it ran on (this one by default)."""
    return {"machine": measured if measured is not None else machine(), "peers": dict(peers),
            "tables": tables(markdown)}


def json_path(markdown_path):
    return os.path.splitext(markdown_path)[0] + ".json"


def write_json(path, record):
    with open(path, "w") as out:
        json.dump(record, out, indent=1, ensure_ascii=False)
        out.write("\n")


def write(markdown_path, markdown, peers):
    """The Markdown at markdown_path and its data beside it (.json)."""
    with open(markdown_path, "w") as out:
        out.write(markdown)
    write_json(json_path(markdown_path), data(markdown, peers))


def write_from_argv(argv, lines, peers):
    """With `--out PATH` in argv: the printed lines as Markdown at PATH, and their data beside it."""
    if "--out" in argv:
        write(argv[argv.index("--out") + 1], "\n".join(lines) + "\n", peer_versions(peers))


def peer_versions(names):
    import importlib.metadata

    found = {}
    for name in names:
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            found[name] = "not installed"
    return found


@contextlib.contextmanager
def printed_as_data(argv, peers):
    """For a script that prints its Markdown: with `--data PATH` in argv, what it prints (it still
    goes to stdout) is also written as data to PATH."""
    path = argv[argv.index("--data") + 1] if "--data" in argv else None
    if path is None:
        yield
        return
    copy = io.StringIO()

    class Tee(io.TextIOBase):
        def write(self, text):
            copy.write(text)
            return stdout.write(text)

        def flush(self):
            stdout.flush()

    stdout = sys.stdout
    sys.stdout = Tee()
    try:
        yield
    finally:
        sys.stdout = stdout
    write_json(path, data(copy.getvalue(), peer_versions(peers)))


def have(module: str) -> bool:
    """Whether a module can be imported here (a peer that is not installed leaves its column out)."""
    import importlib.util
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False
