// Replays the kept inputs of a fuzz target (its seed corpus, the inputs that
// once broke a reader) through the target's checks in the normal build.
// Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/testing/source_dir.h"

namespace tarvon::testing_support {

// Runs `run_input(data, size)` over every file of the source folder
// `folder` (relative to the source tree; its README is not an input) and
// gives what each returned by file name.
template <typename RunInput>
auto replay_fuzz_folder(const std::string& folder, RunInput run_input) {
  namespace fs = std::filesystem;
  std::map<std::string, decltype(run_input(static_cast<const uint8_t*>(nullptr), size_t{0}))> out;
  for (const auto& entry : fs::directory_iterator(fs::path(testing_support::source_dir()) / folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string bytes = buf.str();
    SCOPED_TRACE(entry.path().string());
    out[entry.path().filename().string()] = run_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return out;
}

}  // namespace tarvon::testing_support
