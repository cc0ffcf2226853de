"""Timing contenders side by side: interleaved repeats, medians, and the tables they fill."""

import gc
import statistics
import time
from dataclasses import dataclass, field

# A sample lasts at least this long (calls are batched), so that timer resolution does not count.
SAMPLE_SECONDS = 0.02
# A call slower than this is a sample on its own, and is run fewer times.
SLOW_SECONDS = 0.5


@dataclass
class Settings:
    repeats: int = 7
    slow_repeats: int = 3
    quick: bool = False  # tiny sizes and few repeats: a smoke run of the whole suite


def timed(fn, number):
    """Seconds per call over `number` calls, the garbage collector paused."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - start) / number
    finally:
        gc.enable()


def median_time(fn, repeats, warm_up=True):
    """The median seconds of `repeats` single calls (after one untimed call when warm_up is set),
    each after a collection; the result of a call is freed before the next."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def measure(contenders, settings):
    """The median seconds per call of each contender (a dict name -> callable), measured in rounds
    that run every contender once each, in an order that rotates from round to round, so that a
    noisy moment of a shared machine falls on all of them alike."""
    numbers, first = {}, {}
    for name, fn in contenders.items():
        once = timed(fn, 1)  # also the warm-up
        first[name] = once
        numbers[name] = max(1, int(SAMPLE_SECONDS / max(once, 1e-9)))
    samples = {name: [] for name in contenders}
    names = list(contenders)
    for name in names:
        if first[name] >= SLOW_SECONDS:
            samples[name].append(first[name])
    rounds = settings.repeats
    for r in range(rounds):
        order = names[r % len(names):] + names[: r % len(names)]
        for name in order:
            limit = settings.slow_repeats if first[name] >= SLOW_SECONDS else rounds
            if len(samples[name]) < limit:
                samples[name].append(timed(contenders[name], numbers[name]))
    return {name: statistics.median(values) for name, values in samples.items()}


@dataclass
class Ratio:
    """numerator time / denominator time at each size, with the target it is held to."""

    label: str
    numerator: str
    denominator: str
    target: object  # a number, or a function of the size giving the target at that size
    at_least: bool  # True: the ratio must be >= target (a speedup); False: <= target (a slowdown)
    target_label: str = ""  # how a target that depends on the size is written

    def value(self, times, i):
        top, bottom = times[self.numerator][i], times[self.denominator][i]
        if top is None or bottom is None:
            return None
        return top / bottom

    def target_at(self, size):
        return self.target(size) if callable(self.target) else self.target

    def met(self, value, size):
        target = self.target_at(size)
        return value >= target if self.at_least else value <= target


@dataclass
class Table:
    """One comparison: contenders timed at several sizes, and the ratios that matter."""

    key: str  # file name of its plot
    title: str
    size_label: str
    sizes: list = field(default_factory=list)
    times: dict = field(default_factory=dict)  # contender -> seconds per call at each size (None: not run)
    ratios: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    bound: str = ""  # what limits our side, from profiling

    def add(self, size, measured):
        """Records the medians of one size (contenders missing from `measured` were not run)."""
        self.sizes.append(size)
        for name in measured:
            self.times.setdefault(name, [None] * (len(self.sizes) - 1))
        for name in self.times:
            self.times[name].append(measured.get(name))


def run_sizes(table, sizes, make_contenders, settings):
    """Fills `table` with one measurement per size; make_contenders(size) returns the callables."""
    for size in sizes:
        contenders = make_contenders(size)
        table.add(size, measure(contenders, settings))
        del contenders
        gc.collect()
    return table
