/*
 * Reduces a task registry to a fixed-length text: the dict's str keys are copied out, sorted,
 * stripped of duplicates, hashed byte by byte and written as hexadecimal.
 */
#include "python/py_worker/fingerprint.h"

#include <algorithm>
#include <cstdint>

#include "python/py/convert.h"

namespace tarvon::py {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

void feed(uint64_t& hash, unsigned char byte) {
  hash ^= byte;
  hash *= kFnvPrime;
}

}  // namespace

std::optional<std::string> compute_registry_fingerprint(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  // unique() drops only adjacent duplicates, so the sort must come first: b, a, b becomes a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return std::nullopt;
  uint64_t hash = kFnvOffset;
  for (const std::string& name : names) {
    const uint64_t len = name.size();
    // A name of 2 bytes feeds seven zero bytes and then 2.
    for (int shift = 56; shift >= 0; shift -= 8) feed(hash, static_cast<unsigned char>(len >> shift));
    for (char c : name) feed(hash, static_cast<unsigned char>(c));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, lowest four bits first, so leading zeros remain.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xf];
  return out;
}

std::optional<std::string> fingerprint_task_registry(PyObject* registry) {
  if (registry == nullptr || !PyDict_Check(registry)) return std::nullopt;
  std::vector<std::string> names;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(registry, &pos, &key, &value)) {
    if (const auto text = utf8_text(key)) names.emplace_back(*text);
  }
  return compute_registry_fingerprint(std::move(names));
}

}  // namespace tarvon::py
