"""The order pipeline of examples/orders runs as written: a worker in a process of its own (examples/orders/worker.py) and a
shop that enqueues charges and reads their outcomes (examples/orders/shop.py), over one SQLite file."""

import os
import pathlib
import signal
import subprocess
import sys

ORDERS = pathlib.Path(__file__).resolve().parents[2] / "examples" / "orders"


def test_the_worker_process_runs_what_the_shop_enqueues(tmp_path):
    env = {**os.environ, "ORDERS_DB": str(tmp_path / "orders.db")}
    worker = subprocess.Popen([sys.executable, str(ORDERS / "worker.py")], cwd=tmp_path, env=env,
                              stderr=subprocess.PIPE, text=True)
    try:
        shop = subprocess.run([sys.executable, str(ORDERS / "shop.py"), "o-1:1250", "o-2:0"], cwd=tmp_path,
                              env=env, capture_output=True, text=True, timeout=90)
    finally:
        worker.send_signal(signal.SIGTERM)
        _, log = worker.communicate(timeout=60)
    assert shop.returncode == 0, shop.stderr
    good, bad = shop.stdout.splitlines()
    assert good.endswith(" complete: {'order': 'o-1', 'charged': 1250, 'receipt': 'r-o-1'}")
    assert " dead after 0 retries: ValueError: order o-2: nothing to charge" in bad
    assert worker.returncode == 0, log
    assert f"started: store sqlite {tmp_path / 'orders.db'}, queues default, task threads " in log
    assert "moved to the dead-letter queue after 1 attempt: ValueError: order o-2: nothing to charge" in log
    assert "stopped: 1 completed, 0 retried, 1 dead, 0 cancelled" in log
