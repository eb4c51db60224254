"""The prefork child program: `python -m tarvon.prefork APP_PATH`.

A prefork worker starts one such child per slot and speaks the executor protocol with it over the child's
standard input and output. The protocol side of the child is not part of this build yet: `main` refuses to
start, and the parent reports the failed handshake.
"""

from __future__ import annotations

import sys
from typing import Optional, Sequence


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the child; returns its exit status."""
    print("tarvon.prefork: this build has no prefork child protocol yet", file=sys.stderr)
    return 2
