// The Python class AttachedSteps of tarvon._tarvon: the durable-step channel
// of one job run by a process that holds neither the job's claim nor a store
// (a prefork child of an attached executor). Recorded steps come from the
// step snapshot that travelled with the dispatch; each commit is handed to a
// Python relay object, whose `commit(job_id, seq, step_key, kind, wake_at,
// payload)` carries it to the scheduler side and returns the step_ack as an
// object with the attributes ok, already, wake_at, error and failure.
//
// Immutable after construction; each open_step_session makes a session with
// a store of its own over the same snapshot.
#pragma once

namespace tarvon::py {

class ClassDef;

ClassDef& attached_steps_class();

}  // namespace tarvon::py
