// The Python class Executor of tarvon._tarvon: a process attached to a remote
// scheduler, running the jobs it is sent in a prefork pool of `slots`
// children. Constructing it dials, performs the handshake (so a bad token or
// an unreachable scheduler raises there, before any child starts), builds the
// pool and starts the attachment's threads; the object then only observes and
// ends that running attachment.
#pragma once

namespace tarvon::py {

class ClassDef;

ClassDef& executor_class();

}  // namespace tarvon::py
