"""Package-level behaviour: import without side effects, the log switch, the prefork entry point."""

import json
import subprocess
import sys
import types

import pytest

import tarvon
from tarvon import log_config


def _run(code, cwd):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True)


def test_importing_the_package_switches_the_log_bridge_on_and_opens_nothing(tmp_path):
    code = (
        "import logging, sys, threading\n"
        "before = threading.active_count()\n"
        "handlers = list(logging.getLogger().handlers)\n"
        "import tarvon, tarvon.context, tarvon.async_support.executor, tarvon.steps.errors\n"
        "import tarvon.task_errors, tarvon.events, tarvon.exceptions, tarvon.log_config, tarvon.prefork\n"
        "assert 'tarvon._tarvon' in sys.modules, 'the log bridge needs the native module'\n"
        "assert threading.active_count() == before\n"
        "assert logging.getLogger().handlers == handlers\n"
        "print('ok')\n"
    )
    out = _run(code, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert list(tmp_path.iterdir()) == []


def test_package_works_when_the_native_module_is_missing(tmp_path):
    # A blocker on the import path makes `tarvon._tarvon` unimportable.
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'tarvon._tarvon': raise ImportError('no native module')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import tarvon\n"
        "from tarvon import log_config\n"
        "log_config.configure()\n"
        "try:\n"
        "    tarvon.Queue()\n"
        "except ImportError as e:\n"
        "    print('queue needs native:', e)\n"
    )
    out = _run(code, tmp_path)
    assert out.returncode == 0, out.stderr
    assert "queue needs native" in out.stdout


def test_configure_switches_the_native_log_bridge_on(monkeypatch):
    calls = []
    fake = types.ModuleType("tarvon._tarvon")
    fake._init_native_logging = lambda: calls.append(1)
    monkeypatch.setitem(sys.modules, "tarvon._tarvon", fake)
    monkeypatch.setattr(tarvon, "_tarvon", fake, raising=False)
    log_config.configure()
    log_config.configure()
    assert calls == [1, 1]  # the native side keeps the first bridge; calling again is harmless


def test_configure_tolerates_a_native_module_without_the_bridge(monkeypatch):
    fake = types.ModuleType("tarvon._tarvon")
    monkeypatch.setitem(sys.modules, "tarvon._tarvon", fake)
    monkeypatch.setattr(tarvon, "_tarvon", fake, raising=False)
    assert log_config.configure() is None


def test_prefork_child_keeps_its_standard_output_for_frames(tmp_path):
    (tmp_path / "app.py").write_text(
        "import os\nfrom tarvon import Queue\nprint('noise from the app')\n"
        "q = Queue(db_path=os.path.join(os.path.dirname(__file__), 'c.db'))\n"
        "@q.task(name='t')\ndef t():\n    return 1\n"
    )
    child = subprocess.Popen([sys.executable, "-m", "tarvon.prefork", str(tmp_path / "app.py")], cwd=tmp_path,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    hello = json.loads(child.stdout.readline())
    ack = {"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1, "capabilities": ["lease"]}
    out, err = child.communicate(json.dumps(ack).encode() + b"\n" + b'{"type":"shutdown"}\n', timeout=60)
    assert child.returncode == 0, err
    assert (hello["type"], hello["protocol_version"], hello["tasks"], hello["capabilities"]) == (
        "hello", 1, ["t"], ["lease", "steps"])
    assert out == b""  # the application's print went to standard error
    assert b"noise from the app" in err


def test_prefork_child_without_its_application_fails_before_saying_hello(tmp_path):
    out = subprocess.run([sys.executable, "-m", "tarvon.prefork", "missing.py"], cwd=tmp_path,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert out.returncode != 0
    assert out.stdout == ""
    assert "missing.py" in out.stderr


def test_public_names():
    assert set(tarvon.__all__) == {
        "EventType", "JobContext", "JobResult", "Middleware", "PyTaskConfig", "PyWorkflowBuilder", "Queue", "Task",
        "TaskCancelledError", "current_job", "steps",
    }
    for name in tarvon.__all__:
        assert getattr(tarvon, name).__doc__


@pytest.mark.parametrize("module, names", [
    ("tarvon.context", ["_queue_ref", "_set_context", "_clear_context"]),
    ("tarvon.events", ["EventType"]),
    ("tarvon.exceptions", ["TaskCancelledError"]),
    ("tarvon.task_errors", ["encode_from_parts"]),
    ("tarvon.steps.errors", ["StepSleepSignal", "StepError", "StepKeyError", "StepDivergedError",
                             "StepLimitExceededError", "StepSupersededError", "StepUnavailableError"]),
    ("tarvon.async_support.executor", ["AsyncTaskExecutor"]),
    ("tarvon.log_config", ["configure"]),
])
def test_names_the_native_module_looks_up_exist(module, names):
    import importlib

    mod = importlib.import_module(module)
    for name in names:
        assert hasattr(mod, name), f"{module}.{name}"
