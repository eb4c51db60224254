"""The test-only extension module tarvon._tarvon_testing, loaded for ctypes.

Its tarvon_testing_* entry points reach the engine's internals (native log records, jobs made from documents,
argument conversion, the executor without a store) that the shipped module does not export. It is built only with
the CMake option TARVON_TESTING (scripts/test.sh sets it; by hand, see docs/testing.md). Without it the tests that
need it are skipped, except under the test command (TARVON_TEST_STRICT=1), where its absence fails them.
"""

import contextlib
import ctypes
import os

import pytest


def load(kind=ctypes.PyDLL):
    """The test module as a ctypes library; PyDLL holds the interpreter lock during calls, CDLL releases it."""
    try:
        import tarvon._tarvon_testing as testing
    except ImportError as e:
        if os.environ.get("TARVON_TEST_STRICT") == "1":
            raise
        pytest.skip(f"tarvon._tarvon_testing is not built (CMake option TARVON_TESTING): {e}", allow_module_level=True)
    return kind(testing.__file__)


@contextlib.contextmanager
def knob(name, default):
    """A setter of the engine's testing knob `tarvon_testing_set_<name>` (an integer, this process's) for the block;
    `default`, the engine's own value, is set back after it."""
    setter = getattr(load(ctypes.CDLL), "tarvon_testing_set_" + name)
    setter.argtypes = [ctypes.c_int64]
    try:
        yield setter
    finally:
        setter(default)


def job_migration_count():
    """How many migrations the job store's schema has: what migrate() applies to a fresh store."""
    lib = load()
    lib.tarvon_testing_job_migration_count.argtypes = []
    lib.tarvon_testing_job_migration_count.restype = ctypes.c_int64
    return lib.tarvon_testing_job_migration_count()


def job_step_keys(engine, job_id):
    """The step keys job `job_id` has recorded on `engine`'s store (a VeZadad), in position order."""
    lib = load()
    lib.tarvon_testing_job_step_keys.argtypes = [ctypes.py_object, ctypes.py_object]
    lib.tarvon_testing_job_step_keys.restype = ctypes.py_object
    return lib.tarvon_testing_job_step_keys(engine, job_id)


def reclaim_execution(engine, job_id, old_owner, new_owner):
    """Hands the job's execution claim from `old_owner` to `new_owner` on `engine`'s store, as the orphan recovery
    does for a worker it presumes dead; the new epoch, or None when `old_owner` did not hold the claim."""
    lib = load()
    lib.tarvon_testing_reclaim_execution.argtypes = [ctypes.py_object] * 4
    lib.tarvon_testing_reclaim_execution.restype = ctypes.py_object
    return lib.tarvon_testing_reclaim_execution(engine, job_id, old_owner, new_owner)


def cut_failing_report(engine, job_id, error, cut_after):
    """Makes the failing report of workflow step job `job_id` (error `error`) on `engine` as a worker killed part way
    through it leaves it: the workflow store calls after the first whose name (a WorkflowStore method's) begins with
    `cut_after` never reach the store. The names of the calls that did, in order."""
    lib = load()
    lib.tarvon_testing_cut_failing_report.argtypes = [ctypes.py_object] * 4
    lib.tarvon_testing_cut_failing_report.restype = ctypes.py_object
    return lib.tarvon_testing_cut_failing_report(engine, job_id, error, cut_after)
