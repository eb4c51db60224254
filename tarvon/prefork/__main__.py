"""`python -m tarvon.prefork APP_PATH` runs the prefork child program."""

import sys

from tarvon.prefork import main

raise SystemExit(main(sys.argv[1:]))
