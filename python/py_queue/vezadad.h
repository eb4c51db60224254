// VeZadad: the queue engine as Python sees it (the class object; the native
// value is Queue, queue.h).
#pragma once

namespace tarvon::py {

class ClassDef;

// The class, built on first use; its constructor opens the store.
ClassDef& vezadad_class();

}  // namespace tarvon::py
