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
# its own database and its own key prefix. A test that restarts a shared
# server would need RUN_SERIAL here; none does (the one Python test that
# restarts PostgreSQL starts a server of its own).
foreach(test IN LISTS tarvon_tests_TESTS)
  set(labels "")
  if(test MATCHES "Postgres|Pg[A-Z]")
    list(APPEND labels postgres)
  endif()
  if(test MATCHES "Redis")
    list(APPEND labels redis)
  endif()
  if(test MATCHES "Nats")
    list(APPEND labels nats)
  endif()
  if(test MATCHES "Kafka")
    list(APPEND labels kafka)
  endif()
  if(test MATCHES "Sqlite|SQLite")
    list(APPEND labels sqlite)
  endif()
  if(test MATCHES "Process|Death|Fork|Kill|Signal|Crash")
    list(APPEND labels process)
  endif()
  if(labels STREQUAL "")
    set(labels unit)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
endforeach()
