// A method's parameters as one table of (name, member): the names the binder
// matches and the fields the arguments convert into come from the same row,
// so adding a parameter is one row, never a renumbering of the rest.
//
//   constexpr ArgField<GetArgs> kGetFields[] = {
//       arg<&GetArgs::job_id>("job_id"),
//       arg<&GetArgs::payload, ByteString>("payload"),  // converted through ByteString
//   };
//   constexpr auto kGetNames = arg_names(kGetFields);
//   const Signature kGetSignature{"VeZadad.get()", kGetNames, 1};
//   ...
//   GetArgs g;
//   if (!extract_fields(a, kGetFields, g)) return nullptr;
//
// Fields convert in parameter order and the first failure ends the call; an
// omitted argument leaves its member at the default. Use with the
// interpreter lock held.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/py/binder.h"
#include "python/py/convert.h"

namespace tarvon::py {

template <typename Args>
struct ArgField {
  const char* name;
  bool (*extract)(const BoundArgs& a, std::size_t i, Args& out);
};

namespace arg_table_detail {

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// What a value converted through another type becomes in the member.
inline std::string take(ByteString&& b) { return std::move(b.bytes); }
inline std::vector<std::string> take(std::vector<ByteString>&& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (ByteString& b : list) out.push_back(std::move(b.bytes));
  return out;
}

}  // namespace arg_table_detail

// The row of parameter `name` converting into `Member`; with `Via`, the
// argument converts into a `Via` first (bytes-like payloads: ByteString).
template <auto Member, typename Via = typename arg_table_detail::MemberOf<decltype(Member)>::Type>
constexpr ArgField<typename arg_table_detail::MemberOf<decltype(Member)>::Class> arg(const char* name) {
  using Args = typename arg_table_detail::MemberOf<decltype(Member)>::Class;
  using Type = typename arg_table_detail::MemberOf<decltype(Member)>::Type;
  return {name, [](const BoundArgs& a, std::size_t i, Args& out) -> bool {
            if constexpr (std::is_same_v<Via, Type>) {
              return a.extract(i, out.*Member);
            } else {
              if (a[i] == nullptr) return true;
              Via converted{};
              if (!a.extract(i, converted)) return false;
              out.*Member = arg_table_detail::take(std::move(converted));
              return true;
            }
          }};
}

// The parameter names of a table, in its order, for the method's Signature.
template <typename Args, std::size_t N>
constexpr std::array<const char*, N> arg_names(const ArgField<Args> (&fields)[N]) {
  std::array<const char*, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  return names;
}

template <typename Args>
bool extract_fields(const BoundArgs& a, std::span<const ArgField<Args>> fields, Args& out) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].extract(a, i, out)) return false;
  }
  return true;
}

template <typename Args, std::size_t N>
bool extract_fields(const BoundArgs& a, const ArgField<Args> (&fields)[N], Args& out) {
  return extract_fields(a, std::span<const ArgField<Args>>(fields), out);
}

}  // namespace tarvon::py
