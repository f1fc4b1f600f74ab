#!/usr/bin/python3
"""Entry point: /usr/bin/python3 tests/cluster/testcluster.py --state-dir DIR [switches]."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from testcluster.server import main  # noqa: E402

if __name__ == "__main__":
    main()
