"""The code blocks of the repository's README.md, as the README tests run them.

A block is marked by an HTML comment on the line before its fence (blank lines between them are allowed):

    <!-- run: NAME -->      the block is the file NAME, written into the test's folder as it stands and run there;
    <!-- output: NAME -->   the block is what running NAME prints on standard output.

A block without such a comment is not run (a fragment, a production URL); `unmarked` lists it so that a test can
still compile its Python.
"""

import re
from dataclasses import dataclass
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"

_MARK = re.compile(r"^<!-- (run|output): (\S+) -->$")
_FENCE = re.compile(r"^```(\S*)$")


@dataclass(frozen=True)
class Block:
    kind: str  # "run", "output", or "" when unmarked
    name: str  # the file it is, or whose output it is ("" when unmarked)
    lang: str  # the fence's info string ("python", "text", "sh", ...)
    text: str  # the lines between the fences, each ending in a newline
    line: int  # the line number of the opening fence in README.md


def read_blocks(text):
    """Every fenced block of `text` in order. A marker must stand before a fence; a name may be marked once per
    kind; a fence must be closed. Each fault raises ValueError naming the README line."""
    blocks = []
    mark = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        found = _MARK.match(line)
        fence = _FENCE.match(line)
        if found:
            if mark is not None:
                raise ValueError(f"README.md:{mark[2]}: marker without a block after it")
            mark = (found[1], found[2], i + 1)
        elif fence:
            start = i
            i += 1
            body = []
            while i < len(lines) and lines[i] != "```":
                body.append(lines[i] + "\n")
                i += 1
            if i == len(lines):
                raise ValueError(f"README.md:{start + 1}: fence never closed")
            kind, name = (mark[0], mark[1]) if mark else ("", "")
            blocks.append(Block(kind, name, fence[1], "".join(body), start + 1))
            mark = None
        elif line.strip() and mark is not None:
            raise ValueError(f"README.md:{mark[2]}: marker not followed by a fenced block")
        i += 1
    if mark is not None:
        raise ValueError(f"README.md:{mark[2]}: marker without a block after it")
    seen = set()
    for b in blocks:
        if b.kind:
            if (b.kind, b.name) in seen:
                raise ValueError(f"README.md:{b.line}: {b.kind} block {b.name!r} given twice")
            seen.add((b.kind, b.name))
    return blocks


class ReadmeBlocks:
    """The README's blocks: `file(name)` the text of a run block, `output(name)` what it prints, `unmarked` the
    rest."""

    def __init__(self, path=README):
        self.blocks = read_blocks(Path(path).read_text(encoding="utf-8"))
        self._marked = {(b.kind, b.name): b for b in self.blocks if b.kind}
        self.unmarked = [b for b in self.blocks if not b.kind]

    def names(self, kind):
        return {name for k, name in self._marked if k == kind}

    def file(self, name):
        return self._marked[("run", name)].text

    def output(self, name):
        return self._marked[("output", name)].text

    def write(self, folder, *names):
        """Writes the run blocks `names` into `folder` as files of those names."""
        for name in names:
            (Path(folder) / name).write_text(self.file(name), encoding="utf-8")
