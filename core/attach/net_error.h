// NetError: the failure of an address parse, a dial or a TLS set-up, with
// its kind and display text. Values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tarvon {

struct NetError {
  enum class Kind : uint8_t {
    InvalidInput,  // the caller's text or files are wrong
    InvalidData,   // the TLS library refused what it was given
    TimedOut,      // a deadline passed
    Os,            // a failed system call; code is its errno
  };
  Kind kind = Kind::Os;
  int code = 0;
  std::string text;

  static NetError invalid_input(std::string text) { return NetError{Kind::InvalidInput, 0, std::move(text)}; }
  static NetError invalid_data(std::string text) { return NetError{Kind::InvalidData, 0, std::move(text)}; }
  static NetError timed_out(std::string text) { return NetError{Kind::TimedOut, 0, std::move(text)}; }
  // The system's text for `errno_value`, with its code.
  static NetError os(int errno_value);
};

template <typename T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> net_fail(NetError e) { return std::unexpected<NetError>(std::move(e)); }

}  // namespace tarvon
