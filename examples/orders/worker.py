"""The order pipeline's worker, in a process of its own: `python worker.py` (stop it with Ctrl-C or SIGTERM).

It serves the queue "default" with the tasks of app.py, declares the periodic schedules there, and logs a line
when it starts and stops, one per retry and one per dead letter.
"""

from __future__ import annotations

import logging

from app import queue

if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s %(message)s")
    try:
        queue.run_worker()
    except KeyboardInterrupt:  # the worker has drained already; nothing more to say
        pass
