// The folders of the Redis store include downward only where it matters
// most: keys/ (the key layout every folder builds on) includes nothing of
// the store above it, and admin/ (the operator's operations) is included by
// no production file but its own and the store's front (the files directly
// in core/storage/redis, RedisStorage's). What two folders share lives in
// the lower one (the ends of live jobs: jobs/redis_job_ends.h; the key-space
// upgrade sits in upgrade/, above the jobs it places).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/testing/source_dir.h"

namespace tarvon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStore = "core/storage/redis/";

// The tree header an #include line names ("core/..."), if it names one.
std::optional<std::string> included(const std::string& line) {
  static const std::regex include(R"re(^\s*#\s*include\s*"(core/[^"]+)")re");
  std::smatch m;
  if (!std::regex_search(line, m, include)) return std::nullopt;
  return m[1].str();
}

struct Include {
  std::string file, header;
};

// Every tree include of the production sources (no tests) under the store.
std::vector<Include> store_includes(const fs::path& root) {
  std::vector<Include> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / kStore)) {
    const std::string file = fs::relative(e.path(), root).generic_string();
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc") || file.ends_with("_test.cc")) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (auto header = included(line)) out.push_back({file, *header});
    }
  }
  return out;
}

// The file's folder under the store ("keys/", "admin/", "" for the front).
std::string folder_of(const std::string& file) {
  const std::string rest = file.substr(kStore.size());
  const size_t slash = rest.find('/');
  return slash == std::string::npos ? "" : rest.substr(0, slash + 1);
}

TEST(RedisLayersTest, IncludeLinesAreReadAsTreeHeaders) {
  EXPECT_EQ(included("#include \"core/storage/redis/keys/redis_keys.h\""), "core/storage/redis/keys/redis_keys.h");
  EXPECT_EQ(included("  #  include \"core/base/log.h\"  // why"), "core/base/log.h");
  EXPECT_EQ(included("#include <string>"), std::nullopt);
  EXPECT_EQ(included("// #include \"core/storage/redis/admin/x.h\" once"), std::nullopt);
  EXPECT_EQ(folder_of("core/storage/redis/keys/redis_keys.cc"), "keys/");
  EXPECT_EQ(folder_of("core/storage/redis/jobs/claim/redis_claim.cc"), "jobs/");
  EXPECT_EQ(folder_of("core/storage/redis/redis_storage.cc"), "");
}

TEST(RedisLayersTest, KeysIncludeNothingOfTheStoreAboveThem) {
  const auto includes = store_includes(testing_support::source_dir());
  bool read_keys = false;
  for (const Include& i : includes) {
    if (folder_of(i.file) != "keys/") continue;
    read_keys = true;
    const bool store_header = i.header.starts_with("core/storage/");
    EXPECT_TRUE(!store_header || i.header.starts_with(std::string(kStore) + "keys/"))
        << i.file << " includes " << i.header << ": keys/ rests on nothing of the store above it";
  }
  EXPECT_TRUE(read_keys) << "no include of keys/ was read";
}

TEST(RedisLayersTest, AdminIsIncludedOnlyByItselfAndTheFront) {
  const auto includes = store_includes(testing_support::source_dir());
  bool read_admin = false;
  for (const Include& i : includes) {
    if (!i.header.starts_with(std::string(kStore) + "admin/")) continue;
    const std::string folder = folder_of(i.file);
    if (folder == "admin/") read_admin = true;
    EXPECT_TRUE(folder == "admin/" || folder.empty())
        << i.file << " includes " << i.header << ": what admin/ shares with a lower folder belongs in that folder";
  }
  EXPECT_TRUE(read_admin) << "no include of admin/ was read";
}

// A folder is one concern a reader takes in at once: past 25 files it is
// several, and wants a folder of its own for each.
TEST(RedisLayersTest, EveryFolderHoldsAtMost25Files) {
  const fs::path root = fs::path(testing_support::source_dir()) / kStore;
  std::vector<fs::path> folders = {root};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  for (const fs::path& dir : folders) {
    size_t files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_LE(files, 25u) << fs::relative(dir, testing_support::source_dir()).generic_string();
  }
  EXPECT_GT(folders.size(), 1u) << "no folder below the store was read";
}

}  // namespace
}  // namespace tarvon
