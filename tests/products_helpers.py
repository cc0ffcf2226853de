"""Pure-Python squares and products over float32 values, the reference for the products tests."""

import math

from support import f32


def square_rows(index_list, coef_list, c=None):
    """The rows of the square by input position; with c, the diagonal of the shifted square."""
    n = len(index_list)
    twice_c = None if c is None else f32(c + c)
    index_list_list, coef_list_list = [], []
    for i in range(n):
        ci = coef_list[i]
        diagonal = f32(ci * ci) if c is None else f32(ci * f32(twice_c + ci))
        twice = f32(ci + ci)
        index_list_list.append(list(index_list[i:]))
        coef_list_list.append([diagonal] + [f32(twice * coef_list[j]) for j in range(i + 1, n)])
    return list(index_list), index_list_list, coef_list_list


def same_value(a, b, signed_zeros=True):
    """Equal floats, NaN matching NaN (the payload of a computed NaN is not pinned down)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and (not signed_zeros or math.copysign(1.0, a) == math.copysign(1.0, b))


def same_rows(a, b, signed_zeros=True):
    """Equal lists of coefficient rows by same_value."""
    return len(a) == len(b) and all(
        len(ra) == len(rb) and all(same_value(x, y, signed_zeros) for x, y in zip(ra, rb)) for ra, rb in zip(a, b)
    )


# Prelude of the scripts run by run_isolated: an address-space limit a little above what the process
# maps now, so that a new thread's stack (or a large allocation) cannot be had.
_LIMITS = """
import resource
import korvalixfunc as kf

def mapped():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def tight(headroom):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, hard))
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def outcome(call):
    try:
        call()
        return "ok"
    except BaseException as error:
        return f"{type(error).__name__}: {error}"
"""


def run_isolated(script, **environment):
    """Runs script in a fresh interpreter (after the prelude above), with the environment variables
    given added; returns (stdout, stderr)."""
    import textwrap

    from support import run_child

    done = run_child(_LIMITS + textwrap.dedent(script), timeout=120, env=environment)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr
