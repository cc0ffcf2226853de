"""Threads and memory refused to the worker pool: the system refuses further threads (a
pthread_create that fails after a few threads, a per-user process limit), or almost no address
space is left when the pool first starts. No call ends the process or hangs: each returns its
result or fails with MemoryError or the thread failure of its own threads, and once threads or
memory are back the next call works."""

import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

import pytest

import korvalixfunc as kf
from reliability_cases import successful_calls
from support import CHILD_TIMEOUT, SANITIZER, fingerprint, needs_hooks, run_child

HERE = os.path.dirname(os.path.abspath(__file__))
SPAWN_FAILURE = "InternalFailure: failed to spawn thread"

# Big enough that a loop is cut into a dozen chunks or more and the pool is asked for all its
# threads at once.
SIZE = 200000
# Calls that run on the pool; prod_lin and pow_lin_parallel also start threads of their own,
# which may be refused with the documented failure. `pow_lin_parallel` is told of 64 processors,
# so that it starts 8 threads.
CALLS = ["times_coef_list", "times_coef_list_list", "times_quad", "add_quad", "quad_todict", "prod_lin",
         "pow_lin_parallel"]
OWN_THREADS = {"prod_lin", "pow_lin_parallel"}

PRELUDE = textwrap.dedent(
    f"""
    import os, signal
    signal.alarm({CHILD_TIMEOUT - 30})
    import korvalixfunc as kf
    from reliability_cases import successful_calls
    from support import fingerprint, hooks

    def digest(name, args):
        # The result's fingerprint, or the failure it ended with.
        try:
            return fingerprint(getattr(kf, name)(*args))
        except BaseException as error:
            return type(error).__name__ + ": " + str(error)
    """
)


# The square grows with the square of its size; add_quad is given as many entries as the others.
SIZES = {"pow_lin_parallel": SIZE // 10, "add_quad": SIZE * 5}


def arguments(name):
    """Source text building the arguments of the call `name`."""
    return f"successful_calls({SIZES.get(name, SIZE)})[{name!r}]()"


def expected_digest(name):
    size = SIZES.get(name, SIZE)
    return fingerprint(getattr(kf, name)(*successful_calls(size)[name]()))


def assert_outcomes(name, refused, granted, expected):
    """Under refusal every call returns its result (the refused threads of its own may fail it
    with the documented message); once threads are granted again every call returns its result."""
    for outcome in refused:
        if outcome != expected:
            assert name in OWN_THREADS and outcome.startswith(SPAWN_FAILURE), outcome
    assert granted and all(outcome == expected for outcome in granted), granted


def outcome_lines(run, label):
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    return [line.split(": ", 1)[1] for line in run.stdout.splitlines() if line.startswith(label + ": ")]


# --- pthread_create refused after N threads -------------------------------------------------------

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

/* Threads still granted; below zero: all of them. */
static atomic_long granted = -1;

void thread_shim_grant(long count) { atomic_store(&granted, count); }

typedef int create_fn(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    static create_fn *real;
    if (real == NULL) real = (create_fn *)dlsym(RTLD_NEXT, "pthread_create");
    long left = atomic_load(&granted);
    while (left >= 0) {
        if (left == 0) return EAGAIN;
        if (atomic_compare_exchange_weak(&granted, &left, left - 1)) break;
    }
    return real(thread, attr, start, arg);
}
"""


def built_shim(source_text):
    """Builds source_text into a shared object in a new folder: (the folder, the object's path)."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tempfile.mkdtemp(prefix="thread-shim-")
    source, shim = os.path.join(folder, "shim.c"), os.path.join(folder, "shim.so")
    with open(source, "w") as out:
        out.write(source_text)
    # The compiler runs without the sanitizer runtime that a sanitized test run preloads.
    plain_env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    build = subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", shim, source, "-ldl"], env=plain_env,
                           capture_output=True, text=True)
    if build.returncode != 0:
        shutil.rmtree(folder)
        pytest.skip("the C compiler cannot build the shim: " + build.stderr[-500:])
    return folder, shim


@pytest.fixture(scope="module")
def thread_shim():
    """A shared object whose pthread_create refuses threads (EAGAIN) once its grant is used up."""
    folder, shim = built_shim(SHIM_SOURCE)
    yield shim
    shutil.rmtree(folder)


GRANTS = range(7)

SHIM_SCENARIO = PRELUDE + textwrap.dedent(
    """
    import ctypes
    shim = ctypes.CDLL({shim!r})
    hooks.korvalixfunc_testing_set_processor_count(64)
    args = {build}
    # Each grant in a child of its own, forked before the pool ever started, so that each child
    # starts the pool with the grant in force.
    for grant in {grants}:
        shim.thread_shim_grant(grant)
        pid = os.fork()
        if pid == 0:
            signal.alarm(120)
            code = 1
            try:
                print("refused:", digest({name!r}, args), flush=True)
                print("refused:", digest({name!r}, args), flush=True)
                shim.thread_shim_grant(-1)
                print("granted:", digest({name!r}, args), flush=True)
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("child exit:", os.waitstatus_to_exitcode(status), flush=True)
    """
)


@needs_hooks
@pytest.mark.parametrize("name", CALLS)
def test_refused_threads_neither_abort_nor_fail_the_pool(thread_shim, name):
    if SANITIZER == "address" and name in OWN_THREADS:
        # std::thread reports a refusal by throwing, and ASan's __cxa_throw interceptor is not set
        # up in an interpreter that loads the C++ runtime late: the throw stops the process.
        pytest.skip("a refused std::thread cannot throw under ASan in this interpreter")
    expected = expected_digest(name)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), thread_shim]))
    code = SHIM_SCENARIO.format(shim=thread_shim, build=arguments(name), grants=list(GRANTS), name=name)
    run = run_child(code, env={"LD_PRELOAD": preload})
    assert outcome_lines(run, "child exit") == ["0"] * len(GRANTS), run.stdout + run.stderr[-3000:]
    refused, granted = outcome_lines(run, "refused"), outcome_lines(run, "granted")
    assert len(refused) == 2 * len(GRANTS) and len(granted) == len(GRANTS), run.stdout
    assert_outcomes(name, refused, granted, expected)


@needs_hooks
def test_pool_takes_the_threads_it_is_granted_and_later_the_rest(thread_shim):
    # A pool of 6 (the caller and 5 threads) granted 2 threads serves with them; once threads are
    # granted again, it starts the missing ones.
    code = PRELUDE + textwrap.dedent(
        f"""
        import ctypes, threading, time
        shim = ctypes.CDLL({thread_shim!r})
        def threads():
            return len(os.listdir("/proc/self/task"))
        args = {arguments("times_coef_list")}
        # A sanitizer runtime starts a thread of its own with the first thread: counted before.
        first = threading.Thread(target=lambda: None)
        first.start()
        first.join()
        base = threads()
        shim.thread_shim_grant(2)
        print("refused:", digest("times_coef_list", args), threads() - base)
        shim.thread_shim_grant(-1)
        deadline = time.monotonic() + 30
        while True:
            result = digest("times_coef_list", args)
            if threads() - base >= 5 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        print("granted:", result, threads() - base)
        """
    )
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), thread_shim]))
    run = run_child(code, env={"LD_PRELOAD": preload, "KORVALIXFUNC_NUM_THREADS": "6"})
    expected = expected_digest("times_coef_list")
    [refused], [granted] = outcome_lines(run, "refused"), outcome_lines(run, "granted")
    # Two threads were granted; one that oneTBB does not take into the arena ends at once (and is
    # asked for again later), so at the moment of counting one of the two may already be gone.
    result, started = refused.rsplit(" ", 1)
    assert result == expected and started in ("1", "2"), refused
    assert granted == f"{expected} 5"


# --- a per-user process limit ------------------------------------------------------------------


@pytest.fixture(scope="module")
def unprivileged_python():
    """The command prefix that runs an interpreter as an unprivileged user, and the interpreter.
    Root is not bound by process limits, so root runs a copy of this interpreter (binary, shared
    library, standard library) as nobody: the original may live in a folder only root can enter."""
    if not sys.platform.startswith("linux"):
        pytest.skip("Linux process limits")
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit missing")
    if os.geteuid() != 0:
        yield [], sys.executable, {}
        return
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv missing")
    prefix = tempfile.mkdtemp(prefix="python-copy-")
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    ignored = shutil.ignore_patterns("test", "tests", "idlelib", "tkinter", "turtledemo", "ensurepip",
                                     "site-packages", "config-*")
    shutil.copytree(sysconfig.get_paths()["stdlib"], os.path.join(prefix, "lib", version), ignore=ignored)
    os.makedirs(os.path.join(prefix, "bin"))
    python = os.path.join(prefix, "bin", version)
    shutil.copy2(os.path.realpath(sys.executable), python)
    library = sysconfig.get_config_var("INSTSONAME")
    if sysconfig.get_config_var("Py_ENABLE_SHARED") and library:
        shutil.copy2(os.path.join(sysconfig.get_config_var("LIBDIR"), library), os.path.join(prefix, "lib", library))
    for root, folders, files in os.walk(prefix):
        for entry in [root] + [os.path.join(root, name) for name in folders + files]:
            os.chmod(entry, 0o755)
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    yield as_nobody, python, {"LD_LIBRARY_PATH": os.path.join(prefix, "lib")}
    shutil.rmtree(prefix)


def readable_by_others(path):
    path = os.path.abspath(path)
    while path != os.path.dirname(path):
        if not os.stat(path).st_mode & 0o005:
            return False
        path = os.path.dirname(path)
    return True


NPROC_CALLS = {
    "times_coef_list": "(2.0, [1.0] * 400000)",
    "quad_todict": "(kf.Quad(range(20000), [list(range(10))] * 20000, [[0.5] * 10] * 20000), "
                   "[[v, v % 7] for v in range(20000)])",
}

NPROC_SCENARIO = PRELUDE + textwrap.dedent(
    """
    import resource
    args = {build}
    print("refused:", digest({name!r}, args), flush=True)
    print("refused:", digest({name!r}, args), flush=True)
    resource.setrlimit(resource.RLIMIT_NPROC, (resource.getrlimit(resource.RLIMIT_NPROC)[1],) * 2)
    print("granted:", digest({name!r}, args), flush=True)
    """
)


@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizer runtimes are not set up for another user")
# One worker runs them all: the limit counts every process of the user, so two of these at once
# would count each other.
@pytest.mark.xdist_group("unprivileged-user")
@pytest.mark.parametrize("name", NPROC_CALLS)
@pytest.mark.parametrize("limit", range(2, 9))  # processes and threads of the user, this one included
def test_process_limit_of_an_unprivileged_user(unprivileged_python, name, limit):
    as_user, python, python_env = unprivileged_python
    package, tests = os.path.dirname(kf.__file__), HERE
    if as_user and not (readable_by_others(kf.__file__) and readable_by_others(os.path.join(tests, "support.py"))):
        pytest.skip("the build or the tests are not readable by other users")
    expected = fingerprint(getattr(kf, name)(*eval(NPROC_CALLS[name])))
    code = NPROC_SCENARIO.format(build=NPROC_CALLS[name], name=name)
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env.update(python_env, PYTHONPATH=os.pathsep.join([package, tests]), PYTHONDONTWRITEBYTECODE="1")
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    command = ["prlimit", f"--nproc={limit}:{hard}", *as_user, python, "-c", code]
    run = subprocess.run(command, env=env, cwd="/", capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    refused, granted = outcome_lines(run, "refused"), outcome_lines(run, "granted")
    assert len(refused) == 2, run.stdout + run.stderr[-3000:]
    assert_outcomes(name, refused, granted, expected)


# --- almost no address space at the pool's first start ------------------------------------------

SQUEEZE_SCENARIO = textwrap.dedent(
    """
    import signal
    signal.alarm(60)  # a hang holds the interpreter lock: only the default action ends it
    import korvalixfunc as kf
    from support import fill_address_space

    coef_list = [0.5] * 20000
    release = fill_address_space(1 << 30, {leave})
    try:
        outcome = "right" if kf.times_coef_list(2.0, coef_list) == [1.0] * 20000 else "wrong"
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    release()
    print("squeezed:", outcome)
    print("released:", kf.times_coef_list(2.0, coef_list) == [1.0] * 20000)
    """
)


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("leave_kib", [256, 512, 768, 1024, 2048, 4096, 8192, 16384, 65536])
def test_pool_starting_without_address_space(leave_kib):
    run = run_child(SQUEEZE_SCENARIO.format(leave=leave_kib * 1024), timeout=120)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    [squeezed], [released] = outcome_lines(run, "squeezed"), outcome_lines(run, "released")
    assert squeezed in ("right", "MemoryError: "), run.stderr[-3000:]
    assert released == "True"


def test_refused_threads_and_the_samplers(thread_shim):
    # A sampling run starts threads of its own: it runs on those the system grants (the samples
    # are the same), and with none it fails with a RuntimeError; the next run works.
    if SANITIZER == "address":
        pytest.skip("a refused std::thread cannot throw under ASan in this interpreter")
    pytest.importorskip("numpy")
    code = PRELUDE + textwrap.dedent(
        f"""
        import ctypes, hashlib
        import numpy as np
        import korvalix as kx
        shim = ctypes.CDLL({thread_shim!r})
        m = kx.Model()
        x = m.binary_array("x", 300)
        rng = np.random.default_rng(1)
        m.minimize(m.quadratic(x[rng.integers(0, 300, 900)], x[rng.integers(0, 300, 900)], np.ones(900)) - x.sum())
        c = m.compile()
        c.sample(num_reads=1, num_sweeps=1)  # the worker pool and the graph, before any refusal
        def run():
            try:
                r = c.sample(num_reads=24, num_sweeps=50, seed=3, num_threads=6)
                return hashlib.sha256(r.samples.tobytes()).hexdigest()[:16]
            except BaseException as error:
                return type(error).__name__ + ": " + str(error).split(":")[0]
        for grant in range(4):
            shim.thread_shim_grant(grant)
            print("refused:", run(), flush=True)
        shim.thread_shim_grant(-1)
        print("granted:", run(), flush=True)
        """
    )
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), thread_shim]))
    run = run_child(code, env={"LD_PRELOAD": preload})
    refused, granted = outcome_lines(run, "refused"), outcome_lines(run, "granted")
    assert len(refused) == 4 and len(granted) == 1, run.stdout + run.stderr[-3000:]
    assert refused[0] == "RuntimeError: could not start a thread to sample on", run.stdout
    assert refused[1:] == granted * 3, run.stdout


# --- a thread started with no memory to be had ---------------------------------------------------

STARVING_SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void __libc_free(void *);

/* Threads started while this is set get nothing from malloc; the process's other threads do. */
static atomic_int starve_new_threads;
/* Threads started while this is set run nothing until starving is switched on (and then starve),
   or until the thread that started them sleeps, waiting for them (and then are fed). */
static atomic_int hold_new_threads;
static __thread int starved __attribute__((tls_model("initial-exec")));

void thread_shim_starve(int on) { atomic_store(&starve_new_threads, on); }
void thread_shim_hold(int on) { atomic_store(&hold_new_threads, on); }

void *malloc(size_t size) {
    if (starved) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

struct start { void *(*routine)(void *); void *arg; int held; pid_t starter; };

/* True when the thread `tid` of this process sleeps (state S), or is gone. */
static int sleeping(pid_t tid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 1;
    text[n] = 0;
    char *name_end = strrchr(text, ')');
    return name_end == NULL || name_end[1] != ' ' || name_end[2] == 'S';
}

static void *shim_start(void *opaque) {
    struct start start = *(struct start *)opaque;
    __libc_free(opaque);
    if (start.held) {
        struct timespec pause = {0, 1000000};
        for (long k = 0; k < 120000 && !atomic_load(&starve_new_threads) && !sleeping(start.starter); ++k) {
            nanosleep(&pause, NULL);
        }
        starved = atomic_load(&starve_new_threads);
    } else {
        starved = 1;
    }
    return start.routine(start.arg);
}

typedef int create_fn(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    static create_fn *real;
    if (real == NULL) real = (create_fn *)dlsym(RTLD_NEXT, "pthread_create");
    int held = atomic_load(&hold_new_threads);
    if (!held && !atomic_load(&starve_new_threads)) return real(thread, attr, routine, arg);
    struct start *start = __libc_malloc(sizeof *start);
    if (start == NULL) return EAGAIN;
    start->routine = routine;
    start->arg = arg;
    start->held = held;
    start->starter = gettid();
    int error = real(thread, attr, shim_start, start);
    if (error != 0) __libc_free(start);
    return error;
}
"""


@pytest.fixture(scope="module")
def starving_shim():
    """A shared object that starves or holds the threads started while it is told to."""
    folder, shim = built_shim(STARVING_SHIM_SOURCE)
    yield shim
    shutil.rmtree(folder)


@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizer runtimes own malloc")
@needs_hooks
@pytest.mark.parametrize("name", sorted(OWN_THREADS))
def test_thread_started_without_memory_is_a_memory_error(starving_shim, name):
    # A thread's first exception state is thread-local data of the C++ runtime, which the C library
    # allocates on first use and ends the process when it cannot: a task thread that would find
    # no memory there runs nothing, and the call fails with MemoryError.
    code = PRELUDE + textwrap.dedent(
        f"""
        import ctypes
        shim = ctypes.CDLL({starving_shim!r})
        hooks.korvalixfunc_testing_worker_pool_size()  # the pool's threads are fed
        hooks.korvalixfunc_testing_set_processor_count(64)
        args = {arguments(name)}
        shim.thread_shim_starve(1)
        print("starved:", digest({name!r}, args), flush=True)
        shim.thread_shim_starve(0)
        print("fed:", digest({name!r}, args), flush=True)
        """
    )
    run = run_child(code, env={"LD_PRELOAD": starving_shim})
    [starved], [fed] = outcome_lines(run, "starved"), outcome_lines(run, "fed")
    assert starved == "MemoryError: ", run.stderr[-3000:]
    assert fed == expected_digest(name)


# How the pool's threads meet a lack of memory: started while there is none, or started while
# there is but first run once a call has used it all up (the shim holds them until then, unless
# their starter waits for them).
POOL_STARVING = {
    "started without memory": "shim.thread_shim_starve(1)\nhooks.korvalixfunc_testing_worker_pool_size()",
    "first run without memory": "shim.thread_shim_hold(1)\nhooks.korvalixfunc_testing_worker_pool_size()\n"
                                "shim.thread_shim_hold(0)\nshim.thread_shim_starve(1)",
}


@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizer runtimes own malloc")
@needs_hooks
@pytest.mark.parametrize("when", POOL_STARVING)
def test_pool_threads_without_memory_neither_abort_nor_fail_the_call(starving_shim, when):
    # A thread of the pool allocates its exception state (thread-local data that the C library
    # ends the process over when it cannot) before the pool is handed out, or ends at once when it
    # cannot; the loops run on the threads that are there.
    code = PRELUDE + textwrap.dedent(
        f"""
        import ctypes
        shim = ctypes.CDLL({starving_shim!r})
        args = {arguments("times_coef_list")}
        """
    ) + POOL_STARVING[when] + textwrap.dedent(
        """
        print("starved:", digest("times_coef_list", args), flush=True)
        shim.thread_shim_starve(0)
        print("fed:", digest("times_coef_list", args), flush=True)
        """
    )
    run = run_child(code, env={"LD_PRELOAD": starving_shim, "KORVALIXFUNC_NUM_THREADS": "4"})
    [starved], [fed] = outcome_lines(run, "starved"), outcome_lines(run, "fed")
    assert starved == fed == expected_digest("times_coef_list"), run.stderr[-3000:]


@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizer runtimes own malloc")
def test_sampler_threads_started_without_memory_are_a_memory_error(starving_shim):
    # A sampling run's threads are started by the run itself: one that finds no memory for its
    # exception state runs no read, and the run fails with MemoryError; the next one works.
    pytest.importorskip("numpy")
    code = PRELUDE + textwrap.dedent(
        f"""
        import ctypes, hashlib
        import numpy as np
        import korvalix as kx
        shim = ctypes.CDLL({starving_shim!r})
        m = kx.Model()
        x = m.binary_array("x", 300)
        rng = np.random.default_rng(1)
        m.minimize(m.quadratic(x[rng.integers(0, 300, 900)], x[rng.integers(0, 300, 900)], np.ones(900)) - x.sum())
        c = m.compile()
        def run():
            try:
                r = c.sample(num_reads=24, num_sweeps=50, seed=3, num_threads=6)
                return hashlib.sha256(r.samples.tobytes()).hexdigest()
            except BaseException as error:
                return type(error).__name__ + ": " + str(error)
        print("before:", run(), flush=True)
        shim.thread_shim_starve(1)
        print("starved:", run(), flush=True)
        shim.thread_shim_starve(0)
        print("fed:", run(), flush=True)
        """
    )
    run = run_child(code, env={"LD_PRELOAD": starving_shim})
    [before], [starved], [fed] = (outcome_lines(run, label) for label in ("before", "starved", "fed"))
    assert starved.startswith("MemoryError"), run.stderr[-3000:]
    assert fed == before and len(fed) == 64, fed
