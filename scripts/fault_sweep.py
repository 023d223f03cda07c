#!/usr/bin/env python3
"""The sweep of injected faults through rsa-file-crypt-cli: the package
tests/fault_sweep, which says what it does (--help, and its sweep.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from fault_sweep.sweep import main  # noqa: E402  (the package is found through the line above)

if __name__ == "__main__":
    sys.exit(main())
