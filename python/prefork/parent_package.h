// What a prefork child takes from its parent to import what the parent
// imports: the folder holding the `tarvon` package the parent imported, and
// the parent's import path.
//
// A child started in the worker's working directory would otherwise find
// whatever `tarvon` comes first on its own path there (a source checkout's
// folder, which has no compiled engine, say) and run other code than its
// parent; and a module the parent finds through its own path (the folder
// of the script it runs, an entry it added) would be missing in the child,
// whose every job then fails to import it. Needs the interpreter lock.
#pragma once

#include <string>
#include <vector>

namespace tarvon::py {

// The parent folder of the imported `tarvon` package's folder, in the
// file system's encoding; empty when the package has no file to tell it
// (never leaves an exception set).
std::string parent_package_root();

// The entries of the parent's `sys.path` that are text, in order, in the
// file system's encoding (never leaves an exception set).
std::vector<std::string> parent_import_path();

}  // namespace tarvon::py
