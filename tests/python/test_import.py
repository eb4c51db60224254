import os
import subprocess
import sys

import pytest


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


def elf_section_names(path):
    """The section names of the ELF file at `path` (64-bit, little-endian, as the extension is built here), read
    from its section header table and the section name string table."""
    import struct

    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):  # (name offset, offset of the section's bytes)
        base = shoff + i * shentsize
        return struct.unpack_from("<I", data, base)[0], struct.unpack_from("<Q", data, base + 0x18)[0]

    strings = header(shstrndx)[1]
    names = []
    for i in range(shnum):
        at = strings + header(i)[0]
        names.append(data[at:data.index(b"\0", at)].decode())
    return names


def test_the_installed_engine_carries_no_debug_info():
    import tarvon._tarvon as native

    names = elf_section_names(native.__file__)
    # The reader works: every shared object has these.
    assert ".text" in names and ".dynsym" in names
    # The build keeps -g (its objects are the C++ test build's), the install strips it: pyproject.toml's
    # install.strip, which install.strip=false turns off for a build to debug.
    assert [n for n in names if n.startswith(".debug")] == []
    assert ".symtab" not in names


def a_checkout(folder):
    """`folder` laid out as a checkout is before its build: the package's sources (no compiled engine) beside
    pyproject.toml, as the install command leaves the checkout's own tarvon/."""
    import shutil
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    shutil.copytree(root / "tarvon", folder / "tarvon",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "_version.py"))
    shutil.copy(root / "pyproject.toml", folder / "pyproject.toml")


@pytest.mark.parametrize("flags, runs", [([], False), (["-P"], True)], ids=["script-folder-first", "dash-P"])
def test_the_readme_app_in_the_checkout_folder_runs_or_names_the_folder_without_an_engine(tmp_path, flags, runs):
    from readme_blocks import ReadmeBlocks

    a_checkout(tmp_path)
    ReadmeBlocks().write(tmp_path, "app.py")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "SHOP_DB_URL")}
    out = subprocess.run([sys.executable, *flags, "app.py"], cwd=tmp_path, capture_output=True, text=True, env=env,
                         timeout=120)
    if runs:
        # Python told not to put the script's folder first imports the installed package, engine and all.
        assert out.returncode == 0, out.stderr
        return
    assert out.returncode != 0
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tarvon was imported from the source tree "), out.stderr
    assert f" {tmp_path / 'tarvon'}, which has no compiled engine (tarvon._tarvon)" in last
    assert "outside the checkout" in last
