// FramePreamble: the header line of a frame arriving at an executor, read
// only far enough to learn the frame's type and how many raw bytes follow.
// The message reader of the type reads the rest of the header afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct FramePreamble {
  std::string type;
  // "payload_len", "result_len" or "extra_len": three names of one field,
  // so a header carrying two of them fails as a duplicate `payload_len`.
  std::optional<uint64_t> byte_len;

  bool operator==(const FramePreamble&) const = default;
};

// Other members are skipped; CoreError::Json on any fault.
template <>
Result<FramePreamble> read_record<FramePreamble>(std::string_view header);

}  // namespace tarvon
