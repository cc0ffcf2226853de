"""Loads korvalix._arrays, the native part of this package, from korvalixfunc's library.

Both modules live in one shared object: korvalixfunc's, which also holds ``PyInit__arrays``. The
file is taken from the imported korvalixfunc's spec (its ``__file__`` can be replaced from Python,
its spec's origin is where the import system found it), and the module is loaded from it under the
name ``korvalix._arrays``, so that ``from . import _arrays`` and ``import korvalix._arrays`` find it.

The library states the version of what this package relies on in it (``_native_contract``); a
library with another number than ``NATIVE_CONTRACT`` (a stale build folder, a korvalix beside a
korvalixfunc of another build) is refused with an ImportError naming both files and numbers.
"""

from __future__ import annotations

import os
import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location
from types import ModuleType

import korvalixfunc

# The number this package expects; it matches kvx::native_contract (src/korvalix/native_contract.hpp).
NATIVE_CONTRACT = 5

_NAME = __name__.rpartition(".")[0] + "._arrays"


def _package_path() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _library_path(module: object) -> str:
    """The file of the compiled korvalixfunc that was imported; ImportError when it is none."""
    spec = getattr(module, "__spec__", None)
    origin = getattr(spec, "origin", None)
    if not isinstance(getattr(spec, "loader", None), ExtensionFileLoader) or not isinstance(origin, str):
        raise ImportError(
            f"korvalix (at {_package_path()}) needs the compiled library korvalixfunc, but the imported "
            f"korvalixfunc is not one (found {module!r})",
            name=_NAME,
        )
    return origin


def load(module: object = korvalixfunc) -> ModuleType:
    """korvalix._arrays, loaded from the library of `module` (korvalixfunc) and registered in
    sys.modules on first call; ImportError when that library does not hold it or holds another
    contract."""
    loaded = sys.modules.get(_NAME)
    if loaded is not None:
        return loaded
    path = _library_path(module)
    loader = ExtensionFileLoader(_NAME, path)
    spec = spec_from_file_location(_NAME, path, loader=loader)
    if spec is None:  # pragma: no cover - a loader is given, so a spec is always made
        raise ImportError(f"cannot make an import spec for {path}", name=_NAME, path=path)
    try:
        arrays = module_from_spec(spec)
        loader.exec_module(arrays)
    except ImportError as error:
        if "PyInit__arrays" not in str(error):
            raise
        raise ImportError(
            f"korvalix (at {_package_path()}) needs korvalix._arrays in korvalixfunc's library, but {path} "
            f"does not hold it (no PyInit__arrays): korvalixfunc and korvalix come from different builds",
            name=_NAME,
            path=path,
        ) from error
    found = getattr(arrays, "_native_contract", None)
    if found != NATIVE_CONTRACT:
        raise ImportError(
            f"korvalix (at {_package_path()}) expects native contract {NATIVE_CONTRACT}, but korvalixfunc's "
            f"library {path} provides {found if found is not None else 'none'}: korvalix and korvalixfunc "
            f"come from different builds (rebuild, or reinstall both from one build)",
            name=_NAME,
            path=path,
        )
    sys.modules[_NAME] = arrays
    parent = sys.modules.get(_NAME.rpartition(".")[0])
    if parent is not None:
        setattr(parent, "_arrays", arrays)
    return arrays


load()
