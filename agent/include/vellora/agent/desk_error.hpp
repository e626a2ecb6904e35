// The agent's refusal: one plain sentence for the person and the workspace.
// Thread-safety: plain value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace desk {

struct DeskError {
  // The order is the variant's number; it is part of the contract.
  enum class Kind : std::uint8_t {
    FullPath = 0,
    BadName = 1,
    NotShared = 2,
    Blocked = 3,
    System = 4,
    Kinds = 5,
    TooBig = 6,
    ReadOnly = 7,
    Exists = 8,
    NotFound = 9,
    NotFolder = 10,
    NotFile = 11,
    Said = 12,
  };

  Kind kind = Kind::Said;
  std::string value;        // BadName: the name; Kinds: the list; Said: the sentence
  std::uint64_t size = 0;   // TooBig: size in whole MiB
  std::uint64_t limit = 0;  // TooBig: limit in whole MiB

  static DeskError of(Kind k) { return DeskError{k, {}, 0, 0}; }
  static DeskError bad_name(std::string name) {
    return DeskError{Kind::BadName, std::move(name), 0, 0};
  }
  static DeskError kinds(std::string list) { return DeskError{Kind::Kinds, std::move(list), 0, 0}; }
  static DeskError too_big(std::uint64_t size_mb, std::uint64_t limit_mb) {
    return DeskError{Kind::TooBig, {}, size_mb, limit_mb};
  }
  static DeskError said(std::string text) { return DeskError{Kind::Said, std::move(text), 0, 0}; }

  // The message shown to the person and sent to the workspace.
  std::string text() const;

  bool operator==(const DeskError&) const = default;
};

template <class T>
using DeskResult = std::expected<T, DeskError>;

inline std::unexpected<DeskError> fail(DeskError e) {
  return std::unexpected<DeskError>(std::move(e));
}
inline std::unexpected<DeskError> fail(DeskError::Kind k) {
  return fail(DeskError::of(k));
}
inline std::unexpected<DeskError> fail_said(std::string text) {
  return fail(DeskError::said(std::move(text)));
}

}  // namespace desk
