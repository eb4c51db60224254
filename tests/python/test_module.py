"""The module as the interpreter loads it: attributes, constants, classes and the log bridge."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import native_testing
import tarvon._tarvon as native

# The module's attributes in the order the module adds them (classes that
# later parts of the engine bring are added in their places as they land).
EXPECTED_ORDER = [
    "_init_native_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "VeZadad",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]

RESERVED_PREFIXES = [
    "auth:",
    "contract:",
    "middleware:disabled:",
    "quota:",
    "retention:",
    "tarvon.webhooks",
    "webhook:",
    "webhooks:",
]


def run_fresh(code, cwd=None):
    """Runs `code` in a new interpreter; returns its stdout, failing on a non-zero exit."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_all_lists_the_attributes_in_order():
    assert native.__all__ == EXPECTED_ORDER


def test_attributes_are_added_in_order():
    names = [n for n in vars(native) if not n.startswith("__")]
    assert names == EXPECTED_ORDER


def test_module_docstring_is_empty_text():
    assert native.__doc__ == ""


@pytest.mark.parametrize(
    "name, value",
    [("WORKER_PROTOCOL_VERSION", 1), ("CAP_STEPS", "steps"), ("CAP_LEASE", "lease")],
)
def test_constants(name, value):
    got = getattr(native, name)
    assert got == value
    assert type(got) is type(value)


def test_reserved_setting_prefixes_in_order():
    assert native.reserved_setting_prefixes() == RESERVED_PREFIXES


def test_reserved_setting_prefixes_gives_a_new_list_each_call():
    first = native.reserved_setting_prefixes()
    first.append("mine:")
    first[0] = "changed"
    assert native.reserved_setting_prefixes() == RESERVED_PREFIXES


@pytest.mark.parametrize("fn", ["_init_native_logging", "reserved_setting_prefixes"])
def test_functions_are_builtins_of_this_module(fn):
    f = getattr(native, fn)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__module__ == "tarvon._tarvon"
    assert f.__self__ is native
    with pytest.raises(TypeError):
        f(1)


@pytest.mark.parametrize("cls", ["PyJob", "PyTaskConfig"])
def test_classes_are_builtins_named_final_and_slotless(cls):
    t = getattr(native, cls)
    assert t.__name__ == cls
    assert t.__module__ == "builtins"
    assert t.__bases__ == (object,)
    assert t.__doc__
    assert "__dict__" not in dir(t)
    assert "__weakref__" not in dir(t)
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_classes_cannot_be_changed_from_python():
    with pytest.raises(TypeError):
        native.PyJob.extra = 1


def test_class_without_constructor_cannot_be_called():
    with pytest.raises(TypeError):
        native.PyJob()


def test_taskconfig_signature_comes_from_the_docstring():
    sig = inspect.signature(native.PyTaskConfig)
    assert list(sig.parameters)[:3] == ["name", "max_retries", "retry_backoff"]
    assert native.PyTaskConfig.__doc__ == "Task configuration exposed to Python."


def test_import_installs_no_logger_and_starts_no_thread(tmp_path):
    out = run_fresh(
        "import threading, os, logging\n"
        "before = threading.active_count()\n"
        "handlers = list(logging.getLogger().handlers)\n"
        + LOAD_MODULE_ALONE
        + "assert threading.active_count() == before\n"
        "assert logging.getLogger().handlers == handlers\n"
        "assert not os.path.exists('.tarvon')\n"
        "print('ok')\n",
        cwd=tmp_path,
    )
    assert out.strip() == "ok"
    assert not (tmp_path / ".tarvon").exists()


# A helper for the fresh interpreters below: emits a native record through the
# test module's entry point and collects what reaches Python logging.
# The extension is loaded on its own, without the package `tarvon` (whose import switches the bridge on).
LOAD_MODULE_ALONE = """
import importlib.machinery, importlib.util, os
_dir = importlib.util.find_spec("tarvon").submodule_search_locations[0]
_so = next(os.path.join(_dir, f) for f in os.listdir(_dir) if f.startswith("_tarvon.") and f.endswith(".so"))
_loader = importlib.machinery.ExtensionFileLoader("tarvon._tarvon", _so)
native = importlib.util.module_from_spec(importlib.util.spec_from_loader("tarvon._tarvon", _loader))
_loader.exec_module(native)
"""

LOG_PRELUDE = LOAD_MODULE_ALONE + """
import ctypes, logging, sys
assert "tarvon" not in sys.modules
_testing_so = next(os.path.join(_dir, f) for f in os.listdir(_dir) if f.startswith("_tarvon_testing.") and f.endswith(".so"))

lib = ctypes.CDLL(_testing_so)
lib.tarvon_testing_emit_log.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
LEVELS = {"error": 0, "warn": 1, "info": 2, "debug": 3, "trace": 4}

def emit(level, target, message):
    lib.tarvon_testing_emit_log(LEVELS[level], target.encode(), message.encode())

seen = []
class Collect(logging.Handler):
    def emit(self, record):
        seen.append((record.name, record.levelno, record.getMessage()))
root = logging.getLogger()
root.addHandler(Collect())
root.setLevel(1)
"""


def run_logging(code):
    """Runs LOG_PRELUDE and then `code` in a new interpreter (needs the test module)."""
    native_testing.load()
    return run_fresh(LOG_PRELUDE + code)


def test_records_before_init_are_dropped_and_after_reach_logging():
    out = run_logging(
        """
emit("info", "tarvon_core::storage::sqlite", "before")
native._init_native_logging()
native.reserved_setting_prefixes()
emit("info", "tarvon_core::storage::sqlite", "after")
native.reserved_setting_prefixes()   # a call into the module drains the queue
print(seen)
"""
    )
    assert eval(out) == [("tarvon_core.storage.sqlite", 20, "after")]


def test_levels_map_and_trace_never_arrives():
    out = run_logging(
        """
native._init_native_logging()
for level in ["error", "warn", "info", "debug", "trace"]:
    emit(level, "a::b::c", level)
native.reserved_setting_prefixes()
print(seen)
"""
    )
    assert eval(out) == [("a.b.c", 40, "error"), ("a.b.c", 30, "warn"), ("a.b.c", 20, "info"), ("a.b.c", 10, "debug")]


def test_second_init_returns_none_and_keeps_the_bridge():
    out = run_logging(
        """
assert native._init_native_logging() is None
assert native._init_native_logging() is None
emit("warn", "x::y", "once")
native.reserved_setting_prefixes()
print(seen)
"""
    )
    assert eval(out) == [("x.y", 30, "once")]


def test_bridge_respects_python_logger_levels():
    out = run_logging(
        """
native._init_native_logging()
logging.getLogger("quiet").setLevel(logging.ERROR)
emit("info", "quiet::inner", "hidden")
emit("error", "quiet::inner", "shown")
native.reserved_setting_prefixes()
print(seen)
"""
    )
    assert eval(out) == [("quiet.inner", 40, "shown")]


def test_records_from_a_native_thread_arrive_without_the_lock():
    # The emitting call runs with the interpreter lock released (ctypes.CDLL),
    # like a native worker thread; the record waits for the next call.
    out = run_logging(
        """
import threading
native._init_native_logging()
t = threading.Thread(target=lambda: [emit("info", "t::w", str(i)) for i in range(100)])
t.start(); t.join()
native.reserved_setting_prefixes()
print(len(seen), seen[0], seen[-1])
"""
    )
    assert out.split(" ", 1)[0] == "100"


def test_bridge_keeps_a_pending_exception_of_the_call():
    out = run_logging(
        """
native._init_native_logging()
emit("info", "e::x", "with error")
try:
    native.PyTaskConfig()
except TypeError as e:
    print(seen, str(e))
"""
    )
    assert "with error" in out
    assert "missing 1 required positional argument: 'name'" in out


def test_queue_is_bounded_and_reports_what_it_dropped():
    out = run_logging(
        """
native._init_native_logging()
for i in range(10005):
    emit("info", "burst", str(i))
native.reserved_setting_prefixes()
print(len(seen), seen[0], seen[1], seen[-1])
"""
    )
    count, rest = out.split(" ", 1)
    assert int(count) == 10001
    assert rest.startswith("('tarvon.log_bridge', 30, '[tarvon] 5 native log records were dropped') ('burst', 20, '0')")
    assert rest.strip().endswith("('burst', 20, '9999')")
