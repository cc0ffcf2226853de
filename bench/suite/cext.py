"""Builds and loads the benchmark-only C extension in bench/cext (never part of the package)."""

import importlib.util
import os
import shlex
import subprocess
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "cext", "todict_floor.c")
BUILD = os.path.join(HERE, "..", "cext", "build")


def _compile(target):
    os.makedirs(BUILD, exist_ok=True)
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    include = sysconfig.get_paths()["include"]
    command = compiler + ["-O2", "-shared", "-fPIC", f"-I{include}", SOURCE, "-o", target]
    subprocess.run(command, check=True)


def todict_floor():
    """The module todict_floor, compiled first when missing or older than its source."""
    target = os.path.join(BUILD, "todict_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(SOURCE):
        _compile(target)
    found = importlib.util.spec_from_file_location("todict_floor", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
