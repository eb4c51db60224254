-- Shared: run_owns(token, identity, stored_token, stored_identity) tells
-- whether a worker entry that stores stored_token and stored_identity (nil
-- or '' for none) is the run's own: a run without a token ('') owns no
-- entry; else both the token and the identity ('' for none) must be the
-- stored ones. The SQL stores' workers_run_predicate, held to it by a test.
local function run_owns(token, identity, stored_token, stored_identity)
  return token ~= '' and (stored_token or '') == token and (stored_identity or '') == identity
end
