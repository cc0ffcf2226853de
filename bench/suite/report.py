"""The Markdown report and the PNG plots of a benchmark run."""

import os
import platform
import time

from .results import cpu_name


def seconds(value):
    if value is None:
        return "–"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def ratio_text(ratio, value, size):
    if value is None:
        return "–"
    mark = "✓" if ratio.met(value, size) else "✗"
    return f"{value:.3g}× {mark}"


def target_text(ratio):
    if ratio.target_label:
        return ratio.target_label
    return f"{'≥' if ratio.at_least else '≤'} {ratio.target:g}×"


def machine_line():
    return (f"{time.strftime('%Y-%m-%d')}, {cpu_name()}, {os.cpu_count()} cores visible, "
            f"Python {platform.python_version()}, {platform.system()} {platform.release()}")


def summary_rows(tables):
    """One row per ratio: its worst and best value over the sizes, and whether all sizes meet it."""
    for table in tables:
        for ratio in table.ratios:
            values = [(size, ratio.value(table.times, i)) for i, size in enumerate(table.sizes)]
            values = [(size, v) for size, v in values if v is not None]
            if not values:
                yield table, ratio, None, None, None
                continue
            # Measured against the target of its own size, which may differ from size to size.
            def margin(sv):
                relative = sv[1] / ratio.target_at(sv[0])
                return relative if ratio.at_least else 1 / relative

            worst, best = min(values, key=margin), max(values, key=margin)
            yield table, ratio, worst, best, all(ratio.met(v, size) for size, v in values)


def markdown(tables, versions, skipped):
    lines = ["# Benchmark results", "", f"Made {machine_line()}.", ""]
    lines += ["Peers: " + ", ".join(f"{name} {version}" for name, version in versions.items()) + "."]
    for message in skipped:
        lines += ["", f"Skipped: {message}"]
    lines += ["", "Every figure is the median of repeated runs, all contenders of a table measured in the same",
              "process run in interleaved rounds; ratios are taken between medians of the same size.", ""]
    lines += ["## Targets", "", "| comparison | ratio | target | worst (size) | best (size) | met |",
              "| --- | --- | --- | --- | --- | --- |"]
    for table, ratio, worst, best, met in summary_rows(tables):
        if worst is None:
            lines.append(f"| {table.title} | {ratio.label} | {target_text(ratio)} | – | – | not run |")
            continue
        lines.append(f"| {table.title} | {ratio.label} | {target_text(ratio)} | {worst[1]:.3g}× ({worst[0]:,}) | "
                     f"{best[1]:.3g}× ({best[0]:,}) | {'yes' if met else '**no**'} |")
    for table in tables:
        lines += ["", f"## {table.title}", ""]
        names = list(table.times)
        header = [table.size_label] + names + [r.label for r in table.ratios]
        lines.append("| " + " | ".join(header) + " |")
        lines.append("| " + " | ".join("---" for _ in header) + " |")
        for i, size in enumerate(table.sizes):
            cells = [f"{size:,}"] + [seconds(table.times[name][i]) for name in names]
            cells += [ratio_text(r, r.value(table.times, i), size) for r in table.ratios]
            lines.append("| " + " | ".join(cells) + " |")
        if table.ratios:
            lines += ["", "Targets: " + "; ".join(f"{r.label} {target_text(r)}" for r in table.ratios) + "."]
        if table.bound:
            lines += ["", f"Bound: {table.bound}"]
        for note in table.notes:
            lines += ["", note]
        lines += ["", f"![{table.title}](plots/{table.key}.png)"]
    return "\n".join(lines) + "\n"


def plot(table, directory):
    """Time against size, log-log, one line per contender."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6.4, 4.2), dpi=110)
    for name, values in table.times.items():
        points = [(s, v) for s, v in zip(table.sizes, values) if v is not None]
        if points:
            xs, ys = zip(*points)
            axes.plot(xs, ys, marker="o", label=name)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel(table.size_label)
    axes.set_ylabel("seconds per call (median)")
    axes.set_title(table.title, fontsize=10)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=7)
    figure.tight_layout()
    path = os.path.join(directory, f"{table.key}.png")
    figure.savefig(path)
    plt.close(figure)
    return path
