"""tarvon: a durable job queue, task runner and workflow engine with a native core.

The native engine lives in `tarvon._tarvon`. Importing this package switches on the bridge that hands the engine's
log records to Python `logging` (loggers "tarvon_core.*" and "_tarvon.*"), so its warnings and errors show without
any set-up; it opens no store and starts no thread.
"""

import importlib.util as _importlib_util
import os as _os
from typing import TYPE_CHECKING, Any

# A script in the checkout's folder (python app.py) puts that folder first on the path, ahead of the installed
# package: this is then the checkout's tarvon/, which holds no compiled engine. Say so now, rather than "No module
# named 'tarvon._tarvon'" at the first queue.
_here = _os.path.dirname(_os.path.abspath(__file__))
_in_source_tree = _os.path.isfile(_os.path.join(_here, _os.pardir, "pyproject.toml"))
if _in_source_tree and _importlib_util.find_spec("tarvon._tarvon") is None:
    raise ImportError(
        f"tarvon was imported from the source tree {_here}, which has no compiled engine (tarvon._tarvon): Python "
        "puts the folder of the script it runs (or, with -c and -m, the working directory) first on its path, ahead "
        "of the installed package. Keep your own files in a folder outside the checkout and run them there, or run "
        "Python with -P; install the package first (pip install .) if you have not."
    )

from tarvon import log_config as _log_config
from tarvon import steps
from tarvon.context import JobContext, current_job
from tarvon.events import EventType
from tarvon.exceptions import TaskCancelledError
from tarvon.middleware import Middleware
from tarvon.queue import Queue
from tarvon.result import JobResult
from tarvon.task import Task

if TYPE_CHECKING:
    from tarvon._tarvon import PyTaskConfig, PyWorkflowBuilder

# The build writes the installed package's version into tarvon/_version.py: reading it from the package metadata
# (importlib.metadata) would add a tenth of a second to every process that imports tarvon, each worker among them.
try:
    from tarvon._version import __version__
    """The installed package's version; workers report it in the registry (`list_workers`, "sdk_version")."""
except ImportError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "EventType",
    "JobContext",
    "JobResult",
    "Middleware",
    "PyTaskConfig",
    "PyWorkflowBuilder",
    "Queue",
    "Task",
    "TaskCancelledError",
    "current_job",
    "steps",
]

_log_config.configure()


# The engine's own classes the package offers: a worker's per-task settings and the workflow builder.
_ENGINE_CLASSES = ("PyTaskConfig", "PyWorkflowBuilder")


def __getattr__(name: str) -> Any:
    # Loaded on first use, so that the package imports (and says what it needs) where the native module is missing.
    if name in _ENGINE_CLASSES:
        from tarvon import _tarvon

        return getattr(_tarvon, name)
    raise AttributeError(f"module 'tarvon' has no attribute {name!r}")
