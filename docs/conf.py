"""Sphinx configuration of the user guide and API reference (tools/build-docs builds it)."""

import os
import sys

project = "korvalixfunc"
author = "the korvalixfunc developers"
copyright = "2026, " + author

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
]
# Cross-references into NumPy's and dimod's documentation need their inventories from the web;
# KORVALIX_DOCS_INTERSPHINX=1 turns them on where it is reachable (CI reaches only PyPI).
if os.environ.get("KORVALIX_DOCS_INTERSPHINX") == "1":
    extensions.append("sphinx.ext.intersphinx")
    intersphinx_mapping = {
        "python": ("https://docs.python.org/3", None),
        "numpy": ("https://numpy.org/doc/stable", None),
        "dimod": ("https://docs.ocean.dwavesys.com/en/stable", None),
    }

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]  # docs/_generated holds the pictures tools/build-docs draws
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# The reference is read from the installed package's docstrings (numpy style).
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the signatures carry them; the docstrings say what each argument is
autodoc_default_options = {"members": True}
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
# An "Attributes" section becomes fields of the class, not entries beside the members autodoc lists.
napoleon_use_ivar = True

# The docstrings' examples use `kx` and `np` as the package's own tests do.
doctest_global_setup = "import numpy as np\nimport korvalix as kx\n"

html_theme = "alabaster"
# Wide enough for the examples' lines (up to 100 characters) without a scroll bar.
html_theme_options = {"page_width": "1180px", "sidebar_width": "220px"}
html_title = "korvalixfunc"
html_static_path: list[str] = []
sys.dont_write_bytecode = True
