"""tarvon: a durable job queue, task runner and workflow engine with a native core.

The native engine lives in `tarvon._tarvon`; it is imported only when a store is opened, so importing this
package opens no store and starts no thread.
"""

from tarvon.context import JobContext, current_job
from tarvon.events import EventType
from tarvon.exceptions import TaskCancelledError
from tarvon.middleware import Middleware
from tarvon.queue import Queue
from tarvon.task import Task

__all__ = ["EventType", "JobContext", "Middleware", "Queue", "Task", "TaskCancelledError", "current_job"]
