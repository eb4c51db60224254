// Cancel requests for PostgreSQL statements that outlived their bound.
//
// A cancel request is a connection of its own to the server (a 16-byte
// packet naming the session by its process id and secret key), which the
// server closes once it has acted on it. A server that answers nothing
// (stopped, frozen, or a peer that keeps the connection open) never
// closes it, and libpq's PQcancel then waits for good. So the request is
// made here on the caller's thread over a socket of our own, without
// blocking, and given up at the caller's instant: nothing outlives the
// call, however long the server stays silent.
//
// At most one request is in flight per server (the text naming it): a
// statement whose cancel cannot be sent now (another thread is sending one
// to the same server) is given up without one; its caller closes the
// connection, which ends the session once the server notices.
//
// Where the libpq in use keeps its cancel key in another form than the one
// read here (checked at run time against the session's process id), the
// request goes through PQcancel on a thread of its own ("tarvon-pgcancel")
// under the same one-per-server rule: a silent server then holds one such
// thread and socket, never more.
//
// Thread-safe. A child forked from the process starts with no request in
// flight.
#pragma once

#include <chrono>
#include <string>

struct pg_conn;

namespace tarvon {

// Asks the server `conn` talks to (named `server`) to cancel the statement
// the connection runs, and waits until the server has taken the request or
// `until` has passed. True when the server took it; false when it was not
// sent (one is in flight to that server, or no request could be made) or
// not taken in time.
bool cancel_statement_by(pg_conn* conn, const std::string& server, std::chrono::steady_clock::time_point until);

// Test knob: send every request through PQcancel on a thread of its own, as
// on a libpq whose cancel key is not read here.
void set_pg_cancel_through_libpq(bool on);

}  // namespace tarvon
