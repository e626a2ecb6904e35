// The pieces the record decoders are built from, for records defined outside the agent (the link's
// computer access record) that must follow the same rules and wording as the agent's own: the
// object form keyed by field name (unknown keys skipped, a key twice refused, a missing required
// key refused), the array form with the fields in declaration order, and the field readers.
//
// A record is described by a Shape: its names in invalid-type and array-length errors and a table
// of fields, each with its key, whether it is required, and a reader into the record. For example:
//   constexpr desk::decoding::Shape<Link, 2> link_shape{"struct Link", "struct Link with 2
//   elements",
//     {{{"base", true, [](const JsonValue& v, Link& o) { return read_string(v, o.base); }}, ...}}};
//   auto link = desk::decoding::from_value(link_shape, value);
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellora/agent/decode.hpp"

namespace desk::decoding {

using Status = std::expected<void, std::string>;

std::unexpected<std::string> error(std::string text);
// What was found, as invalid-type and invalid-value errors name it ("string \"x\"", "map", ...).
std::string found_text(const JsonValue& v);
// "invalid type: {found}, expected {expected}".
std::unexpected<std::string> invalid_type(const JsonValue& v, std::string_view expected);

Status read_string(const JsonValue& v, std::string& out);
Status read_path(const JsonValue& v, std::filesystem::path& out);
// null is none.
Status read_optional_string(const JsonValue& v, std::optional<std::string>& out);
Status read_bool(const JsonValue& v, bool& out);
Status read_u64(const JsonValue& v, std::uint64_t& out);
Status read_path_list(const JsonValue& v, std::vector<std::filesystem::path>& out);

// A list of any record that `decode<T>` knows.
template <class T>
Status read_list(const JsonValue& v, std::vector<T>& out) {
  const auto* items = std::get_if<JsonValue::Array>(&v.data);
  if (items == nullptr) return invalid_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(items->size());
  for (const auto& item : *items) {
    auto one = decode<T>(item);
    if (!one) return std::unexpected(std::move(one.error()));
    list.push_back(std::move(*one));
  }
  out = std::move(list);
  return {};
}

template <class T>
Status read_with_decode(const JsonValue& v, T& out) {
  auto r = decode<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

template <class T>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const JsonValue&, T&);
};

template <class T, std::size_t N>
struct Shape {
  std::string_view name;        // in invalid-type errors
  std::string_view array_name;  // in array-length errors
  std::array<Field<T>, N> fields;
};

// Object form. `tag` is a member that belongs to the enclosing record (the call's `tool`).
template <class T, std::size_t N>
DecodeResult<T> from_members(const Shape<T, N>& shape, const JsonValue::Object& members,
                             std::string_view tag = {}) {
  T out{};
  std::array<bool, N> seen{};
  for (const auto& m : members) {
    if (!tag.empty() && m.key == tag) continue;
    std::size_t f = 0;
    while (f < N && shape.fields[f].key != m.key) ++f;
    if (f == N) continue;  // not ours: skipped with its value
    if (seen[f]) return error("duplicate field `" + m.key + "`");
    seen[f] = true;
    if (auto s = shape.fields[f].read(m.value, out); !s)
      return std::unexpected(std::move(s.error()));
  }
  for (std::size_t f = 0; f < N; ++f)
    if (!seen[f] && shape.fields[f].required)
      return error("missing field `" + std::string(shape.fields[f].key) + "`");
  return out;
}

// Array form: the fields in declaration order.
template <class T, std::size_t N>
DecodeResult<T> from_elements(const Shape<T, N>& shape, std::span<const JsonValue> elements) {
  T out{};
  for (std::size_t f = 0; f < N; ++f) {
    if (f >= elements.size()) {
      // A required field after a defaulted one still needs its element.
      for (std::size_t later = f; later < N; ++later)
        if (shape.fields[later].required)
          return error("invalid length " + std::to_string(elements.size()) + ", expected " +
                       std::string(shape.array_name));
      break;  // the rest take their defaults
    }
    if (auto s = shape.fields[f].read(elements[f], out); !s)
      return std::unexpected(std::move(s.error()));
  }
  if (elements.size() > N)
    return error("invalid length " + std::to_string(elements.size()) +
                 ", expected fewer elements in array");
  return out;
}

template <class T, std::size_t N>
DecodeResult<T> from_value(const Shape<T, N>& shape, const JsonValue& v) {
  if (const auto* members = std::get_if<JsonValue::Object>(&v.data))
    return from_members(shape, *members);
  if (const auto* elements = std::get_if<JsonValue::Array>(&v.data))
    return from_elements(shape, std::span<const JsonValue>(*elements));
  return invalid_type(v, shape.name);
}

}  // namespace desk::decoding
