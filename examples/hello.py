"""Loads the tarvon engine and says what this build can do so far."""

import tarvon._tarvon as native

print(f"tarvon engine loaded from {native.__file__}")
print("This build has the engine's core records; queues, enqueueing and workers are not built yet.")
