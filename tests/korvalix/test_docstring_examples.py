"""The docstrings of korvalix's public names: their examples run, and they have their sections.

The examples are doctests run with ``kx`` (korvalix) and ``np`` (NumPy) imported. The public
names are what ``korvalix.__all__`` and ``korvalix.arrays.__all__`` export, the samplers of
``korvalix.dimod_sampler`` and ``DecodedBatch`` (what ``decode_arrays`` gives), with their public
methods and properties (not the special methods, whose behaviour the class's docstring tells).

The rule for the numpy-style sections:

- a class has a summary and ``Examples``, and ``Parameters`` (or ``Attributes``) when its
  ``__init__`` takes arguments; an exception or warning class needs only its summary;
- a function or method has a summary and ``Examples``, ``Parameters`` when it takes arguments,
  ``Returns`` when it returns a value, and ``Raises`` when its own body raises (errors raised by
  the checks it calls are listed where the argument is described or left to those checks);
- a property has a summary (it reads like an attribute); a plain attribute (a slot) is described
  in its class's ``Attributes``.
"""

from __future__ import annotations

import ast
import doctest
import importlib.util
import inspect
import re
import textwrap
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays, decoding, dimod_sampler

# korvalix.ray_executor needs Ray, an optional extra: its examples run where Ray is installed (they
# start no Ray of their own).
WITH_RAY = importlib.util.find_spec("ray") is not None
MODULES = sorted({inspect.getmodule(getattr(kx, name)).__name__ for name in kx.__all__ if name != "arrays"}
                 | {"korvalix.arrays", "korvalix.dimod_sampler"} | ({"korvalix.ray_executor"} if WITH_RAY else set()))


def public_objects() -> Iterator[tuple[str, Any]]:
    names = [(f"korvalix.{n}", getattr(kx, n)) for n in kx.__all__ if n != "arrays"]
    names += [(f"korvalix.arrays.{n}", getattr(arrays, n)) for n in arrays.__all__ if n != "InternalFailure"]
    names += [(f"korvalix.dimod_sampler.{n}", getattr(dimod_sampler, n))
              for n in ("SimulatedAnnealingSampler", "SteepestDescentSampler", "TabuSampler")]
    names.append(("korvalix.decoding.DecodedBatch", decoding.DecodedBatch))
    if WITH_RAY:
        from korvalix.ray_executor import RayExecutor
        names.append(("korvalix.ray_executor.RayExecutor", RayExecutor))
    for qualname, obj in names:
        yield qualname, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if not attr.startswith("_"):
                    yield f"{qualname}.{attr}", member


PUBLIC = dict(public_objects())


def sections(doc: str) -> set[str]:
    return set(re.findall(r"^\s*(\w+)\n\s*-{3,}\s*$", doc, flags=re.M))


def own_raise(func: Any) -> bool:
    """True when the function's own body holds a ``raise`` (nested functions left out)."""
    try:
        source = textwrap.dedent(inspect.getsource(func))
    except (OSError, TypeError):
        return False
    tree = ast.parse(source)
    body = tree.body[0]
    stack = list(ast.iter_child_nodes(body))
    while stack:
        node = stack.pop()
        if isinstance(node, ast.Raise):
            return True
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)):
            stack.extend(ast.iter_child_nodes(node))
    return False


def missing_sections(name: str, obj: Any) -> set[str]:
    if inspect.ismemberdescriptor(obj):  # a slot: an attribute, described by its class
        return set()
    if isinstance(obj, property):
        return set() if (obj.__doc__ or "").strip() else {"summary"}
    func = obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj
    doc = inspect.getdoc(func) or ""
    if not doc.strip():
        return {"summary"}
    have = sections(doc)
    need = set()
    if inspect.isclass(func):
        if issubclass(func, BaseException):
            return set()
        need.add("Examples")
        init = func.__dict__.get("__init__") or next((c.__dict__["__init__"] for c in func.__mro__[1:]
                                                      if "__init__" in c.__dict__), None)
        try:
            takes = init is not None and init is not object.__init__ and \
                len(inspect.signature(init).parameters) > 1
        except (TypeError, ValueError):
            takes = False
        if takes and not have & {"Parameters", "Attributes"}:
            return {"Parameters"} | (need - have)
        return need - have
    if not callable(func):
        return set()
    need.add("Examples")
    signature = inspect.signature(func)
    params = [p for p in signature.parameters if p not in ("self", "cls")]
    if params:
        need.add("Parameters")
    if signature.return_annotation not in (None, "None", inspect.Signature.empty):
        need.add("Returns")
    if own_raise(func):
        need.add("Raises")
    return need - have


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_public_names_have_their_sections(name: str) -> None:
    assert missing_sections(name, PUBLIC[name]) == set()


@pytest.mark.parametrize("module", MODULES)
def test_the_examples_of_each_module_run(module: str) -> None:
    mod = __import__(module, fromlist=["_"])
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = finder.find(mod, module, extraglobs={"kx": kx, "np": np})
    for test in tests:
        runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert attempted, f"{module} has no example"
    assert failed == 0, f"{failed} of {attempted} examples of {module} failed (see the output above)"
