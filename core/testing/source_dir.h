// The checkout the tests were built from: its golden files, fuzz inputs and
// source tree (for the tests that walk the includes). Only source_dir.cc is
// compiled with the checkout's folder, so that no other test object names
// it: a checkout in another folder then finds them all in ccache.
#pragma once

#include <string>

namespace tarvon::testing_support {

const std::string& source_dir();

}  // namespace tarvon::testing_support
