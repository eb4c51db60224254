// The families every store runs. A harness file instantiates them all with
// TARVON_CONFORMANCE_EVERY_FAMILY (the SQL stores add their own SqlStore
// family), so that a family added here reaches every store at once.
#pragma once

#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/storage/conformance/workflow_engine_conformance.h"

// Runs every store-neutral family against the store `factory` makes, under
// the test prefix `Prefix`.
#define TARVON_CONFORMANCE_EVERY_FAMILY(Prefix, factory)       \
  TARVON_CONFORMANCE_FAMILY(Prefix, Audit, factory);           \
  TARVON_CONFORMANCE_FAMILY(Prefix, Cancel, factory);          \
  TARVON_CONFORMANCE_FAMILY(Prefix, Claims, factory);          \
  TARVON_CONFORMANCE_FAMILY(Prefix, Coord, factory);           \
  TARVON_CONFORMANCE_FAMILY(Prefix, CoordState, factory);      \
  TARVON_CONFORMANCE_FAMILY(Prefix, DeadLetterAdmin, factory); \
  TARVON_CONFORMANCE_FAMILY(Prefix, DeadLetter, factory);      \
  TARVON_CONFORMANCE_FAMILY(Prefix, Enqueue, factory);         \
  TARVON_CONFORMANCE_FAMILY(Prefix, ExecClaims, factory);      \
  TARVON_CONFORMANCE_FAMILY(Prefix, Listing, factory);         \
  TARVON_CONFORMANCE_FAMILY(Prefix, Open, factory);            \
  TARVON_CONFORMANCE_FAMILY(Prefix, Outcome, factory);         \
  TARVON_CONFORMANCE_FAMILY(Prefix, Periodic, factory);        \
  TARVON_CONFORMANCE_FAMILY(Prefix, PeriodicFiring, factory);  \
  TARVON_CONFORMANCE_FAMILY(Prefix, Reads, factory);           \
  TARVON_CONFORMANCE_FAMILY(Prefix, Records, factory);         \
  TARVON_CONFORMANCE_FAMILY(Prefix, Retention, factory);       \
  TARVON_CONFORMANCE_FAMILY(Prefix, Stats, factory);           \
  TARVON_CONFORMANCE_FAMILY(Prefix, Steps, factory);           \
  TARVON_CONFORMANCE_FAMILY(Prefix, Topics, factory);          \
  TARVON_CONFORMANCE_FAMILY(Prefix, Unique, factory);          \
  TARVON_CONFORMANCE_FAMILY(Prefix, Workers, factory);         \
  TARVON_CONFORMANCE_FAMILY(Prefix, WorkflowStore, factory);   \
  TARVON_CONFORMANCE_FAMILY(Prefix, WorkflowSettle, factory);  \
  TARVON_CONFORMANCE_FAMILY(Prefix, WorkflowEngine, factory)
