"""The shared helpers of tests/ (support, reference_model, ...) for the korvalix tests."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
