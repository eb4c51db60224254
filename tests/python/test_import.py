import subprocess
import sys


def test_import_opens_no_store_and_starts_no_thread(tmp_path):
    # A fresh interpreter in an empty directory: importing must not create the
    # default store or start any thread.
    code = (
        "import threading, os\n"
        "before = threading.active_count()\n"
        "import tarvon._tarvon\n"
        "assert threading.active_count() == before\n"
        "assert not os.path.exists('.tarvon')\n"
        "print(tarvon._tarvon.__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "tarvon._tarvon"
    assert not (tmp_path / ".tarvon").exists()


def test_extension_lives_inside_the_package():
    import tarvon
    import tarvon._tarvon as native

    assert native.__name__ == "tarvon._tarvon"
    assert native.__file__.startswith(tarvon.__path__[0])
