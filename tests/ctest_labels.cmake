# Labels every C++ test by what it needs, from its name, once ctest has read
# the list GoogleTest discovered (tarvon_tests_TESTS): `ctest -L postgres`
# runs the tests of the PostgreSQL server, `ctest -LE process` leaves out the
# ones that start processes.
#   postgres  the PostgreSQL store and driver (Postgres..., Pg...)
#   redis     the Redis store and driver
#   sqlite    the SQLite store and driver
#   nats      the NATS event sink (the shared server, or nats-server processes of the test's own)
#   kafka     the Kafka event sink (librdkafka's mock cluster, in process)
#   process   tests that fork or start processes
#   unit      everything else: no server, no file store, no process
# Every test runs in parallel with the others: each one has its own files,
# its own database and its own Redis logical database. A test that restarts a shared
# server would need RUN_SERIAL here; none does (the one Python test that
# restarts PostgreSQL starts a server of its own).
# Each label and the test-name pattern that gives it, in the same order.
set(tarvon_label_names postgres redis nats kafka sqlite process)
set(tarvon_label_patterns "Postgres|Pg[A-Z]" "Redis" "Nats" "Kafka" "Sqlite|SQLite" "Process|Death|Fork|Kill|Signal|Crash")
# A first guess at each test's cost, by what it needs, for a run with no
# timings of an earlier one (a fresh clone, as CI has): ctest -j starts the
# costly tests first, so that a long one does not begin when the rest are
# done. Tests that take seconds (races between processes, sweeps of a hundred
# thousand rows, a log grown past its bound) come first of all. Once ctest has
# timed a run it orders the next by those timings instead.
set(tarvon_long_test_pattern "Racing|Race|Processes|HundredThousand|Thousand|PastTheBound|Storm")
foreach(test IN LISTS tarvon_tests_TESTS)
  set(labels "")
  foreach(label pattern IN ZIP_LISTS tarvon_label_names tarvon_label_patterns)
    if(test MATCHES "${pattern}")
      list(APPEND labels ${label})
    endif()
  endforeach()
  if(labels STREQUAL "")
    set(labels unit)
  endif()
  if(test MATCHES "${tarvon_long_test_pattern}")
    set(cost 10)
  elseif(labels MATCHES "process")
    set(cost 4)
  elseif(labels MATCHES "postgres|redis|nats|kafka")
    set(cost 2)
  elseif(labels MATCHES "sqlite")
    set(cost 1)
  else()
    set(cost 0)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}" COST ${cost})
endforeach()
