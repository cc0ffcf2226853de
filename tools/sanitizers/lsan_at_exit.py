"""Runs LeakSanitizer's leak check when the interpreter starts to shut down (installed into the
ASan venv through a .pth file, so that every Python process of the run has it).

LSan's own check runs among the C exit handlers, after oneTBB's static destructors have begun
to stop the pool's worker threads; its stop-the-world tracer can then crash on a thread that is
exiting ("Tracer caught signal 11"). Checking from an atexit handler, while the pool is still
intact, avoids that; LSan then skips its own check at exit."""

import atexit
import ctypes


def _check():
    try:
        check = ctypes.CDLL(None).__lsan_do_leak_check
    except (OSError, AttributeError):
        return  # not running under ASan
    check()


atexit.register(_check)
