"""A fork waits for another thread's short step, never for its connect: with a PostgreSQL server restarted every
couple of seconds and threads connecting to it again and again beside, none of 1,000 forks waits a second (a connect
is made in short steps, each between two waits for the server, and GSSAPI is not asked for unless the URL or the
environment does), and every child makes its own call and ends."""

import json
import subprocess
import sys
import textwrap
import threading

from durability_helpers import own_postgres  # noqa: F401  (fixture)

FORKS = 1000
FORK_BOUND_S = 1.0

FORKER = textwrap.dedent(
    """
    import json, os, sys, threading, time
    from tarvon._tarvon import VeZadad

    FORKS, AT_ONCE, HUNG_S = int(sys.argv[2]), 16, 60.0
    engine = VeZadad(backend="postgres", db_url=sys.argv[1], schema="forks", pool_size=4, call_timeout=1.0)
    stop = threading.Event()

    def call_all_along():
        while not stop.is_set():
            try:
                engine.list_jobs(limit=1)
            except RuntimeError:
                time.sleep(0.005)

    for _ in range(4):
        threading.Thread(target=call_all_along, daemon=True).start()
    print("ready", flush=True)
    waits, alive, hung = [], {}, 0

    def reap(block):
        global hung
        while alive:
            for pid, born in list(alive.items()):
                done, _status = os.waitpid(pid, os.WNOHANG)
                if done:
                    del alive[pid]
                elif time.monotonic() - born > HUNG_S:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    del alive[pid]
                    hung += 1
            if not block(len(alive)):
                return
            time.sleep(0.002)

    for i in range(FORKS):
        began = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                engine.list_jobs(limit=1)
            except RuntimeError:
                pass
            os._exit(0)
        waits.append(time.monotonic() - began)
        alive[pid] = time.monotonic()
        reap(lambda n: n >= AT_ONCE)
    reap(lambda n: n > 0)
    stop.set()
    print(json.dumps({"waits": waits, "hung": hung}), flush=True)
    """
)


def test_forks_beside_threads_connecting_to_a_restarting_server_wait_for_no_connect(own_postgres, tmp_path):
    server = own_postgres
    forker = subprocess.Popen([sys.executable, "-c", FORKER, server.url, str(FORKS)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    assert forker.stdout.readline().strip() == "ready", forker.stderr.read()[-3000:]
    done = threading.Event()
    restarts = []

    def restart_all_along():
        while not done.wait(1.0):
            server.stop("immediate")
            server.start()
            restarts.append(1)

    restarter = threading.Thread(target=restart_all_along)
    restarter.start()
    try:
        out, err = forker.communicate(timeout=600)
    finally:
        done.set()
        restarter.join()
        if forker.poll() is None:
            forker.kill()
            forker.wait()
    assert forker.returncode == 0, err[-3000:]
    report = json.loads(out.strip().splitlines()[-1])
    waits = report["waits"]
    assert len(waits) == FORKS
    assert restarts, "the server was never restarted during the forks"
    assert report["hung"] == 0, report["hung"]
    slow = sorted(w for w in waits if w > FORK_BOUND_S)
    assert not slow, (slow, max(waits))
