"""The examples in korvalix.arrays' docstrings run as written."""

import doctest

from korvalix import arrays as ka


def test_docstring_examples():
    failed, attempted = doctest.testmod(ka)
    assert attempted > 0 and failed == 0
