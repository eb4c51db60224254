// The folder a prefork child imports `tarvon` from: the one holding the
// package its parent imported.
//
// A child started in the worker's working directory would otherwise find
// whatever `tarvon` comes first on its own path there (a source checkout's
// folder, which has no compiled engine, say) and run other code than its
// parent. Needs the interpreter lock.
#pragma once

#include <string>

namespace tarvon::py {

// The parent folder of the imported `tarvon` package's folder, in the
// file system's encoding; empty when the package has no file to tell it
// (never leaves an exception set).
std::string parent_package_root();

}  // namespace tarvon::py
