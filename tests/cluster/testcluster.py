#!/usr/bin/python3
"""Entry point: /usr/bin/python3 tests/cluster/testcluster.py --state-dir DIR [switches]."""
import os
import signal
import sys

# Until the server installs its own handlers, a stop request still runs the clean-up.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from testcluster.server import main  # noqa: E402

if __name__ == "__main__":
    main()
