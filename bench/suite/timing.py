"""Every measurement of the benchmarks: the clock, repeated and interleaved timings (medians,
best of), warm-up, the garbage collector paused or collected, peak and kept memory (tracemalloc
and the resident set), a cap on a measurement's total time, and the tables the timings fill."""

import gc
import statistics
import time
from dataclasses import dataclass, field

clock = time.perf_counter  # the one clock of every benchmark

# A sample lasts at least this long (calls are batched), so that timer resolution does not count.
SAMPLE_SECONDS = 0.02
# A call slower than this is a sample on its own, and is run fewer times.
SLOW_SECONDS = 0.5


@dataclass
class Settings:
    repeats: int = 7
    slow_repeats: int = 3
    quick: bool = False  # tiny sizes and few repeats: a smoke run of the whole suite
    budget: float | None = None  # seconds: no new round of `measure` starts once a measurement took this long


class Stopwatch:
    """`with Stopwatch() as watch: ...` then `watch.seconds`; `watch.lap()` is the time so far."""

    def __enter__(self):
        self.start = clock()
        self.seconds = None
        return self

    def lap(self):
        return clock() - self.start

    def __exit__(self, *exc):
        self.seconds = clock() - self.start
        return False


def once(fn):
    """(result, seconds) of one call."""
    start = clock()
    result = fn()
    return result, clock() - start


def timed(fn, number):
    """Seconds per call over `number` calls, the garbage collector paused."""
    gc.collect()
    gc.disable()
    try:
        start = clock()
        for _ in range(number):
            fn()
        return (clock() - start) / number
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
        start = clock()
        result = fn()
        times.append(clock() - start)
        del result
    return statistics.median(times)


def best_of(fn, repeats):
    """The fastest of `repeats` single calls (for a rate bounded by the machine, such as a bandwidth)."""
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


def rounds(contenders, repeats, rotate=True, pause_gc=False, time_free=False):
    """The median seconds of one call of each contender (a dict name -> callable), in `repeats` rounds
    that call every contender once each. rotate: the order shifts by one from round to round.
    pause_gc: one collection first, then the collector paused throughout; otherwise a collection
    before every call. time_free: the timed call includes freeing its result."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    if pause_gc:
        gc.collect()
        gc.disable()
    try:
        for r in range(repeats):
            shift = r % len(names) if rotate else 0
            for name in names[shift:] + names[:shift]:
                if not pause_gc:
                    gc.collect()
                start = clock()
                result = contenders[name]()
                if time_free:
                    del result
                times[name].append(clock() - start)
                result = None
    finally:
        if pause_gc:
            gc.enable()
    return {name: statistics.median(t) for name, t in times.items()}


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
    count = settings.repeats
    started = clock()
    for r in range(count):
        if r and settings.budget is not None and clock() - started > settings.budget:
            break
        order = names[r % len(names):] + names[: r % len(names)]
        for name in order:
            limit = settings.slow_repeats if first[name] >= SLOW_SECONDS else count
            if len(samples[name]) < limit:
                samples[name].append(timed(contenders[name], numbers[name]))
    return {name: statistics.median(values) for name, values in samples.items()}


# ---------------------------------------------------------------- memory


def traced_peak(fn):
    """Peak bytes that tracemalloc sees allocated while fn runs, its result included."""
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    try:
        result = fn()
        size = tracemalloc.get_traced_memory()[1]
        del result
    finally:
        tracemalloc.stop()
    return size


def traced_kept(make):
    """(bytes that tracemalloc sees kept by the result of make(), the result)."""
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    result = make()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return after - before, result


def status_bytes(field):
    """A size field of /proc/self/status (VmRSS, VmHWM, ...) in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def resident_bytes():
    """The resident set of this process now, in bytes (/proc/self/statm, 4 KiB pages)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def reset_resident_peak(strict=False):
    """Resets VmHWM to the current resident size; where the system does not allow it, False (or the
    OSError, when strict: a peak that must not be taken from the process's start)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        if strict:
            raise
        return False


def trim_heap():
    """Hands the heap's free pages back to the system, so that a later allocation shows in the
    resident set instead of reusing pages freed before."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


# ---------------------------------------------------------------- tables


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
