// JSON in and out for the shared records: the computer call, levels, grants, the company's limits,
// the person's saved choices and, for the command-line harness, a whole Scope.
//
// Reading goes through JsonValue, a small tree that keeps every member of an object in text order,
// duplicates included, so a key given twice is reported instead of silently keeping the last one.
// Decode errors are single sentences in the usual wording of JSON readers ("missing field `tool`",
// "duplicate field `path`", "invalid type: string \"x\", expected u64", ...); the caller decides
// what the person or the workspace sees.
//
// Typical use by the link, for a workspace answer that carries `call` and `limits`:
//   auto answer = desk::parse_json(body);               // syntax errors, duplicates kept
//   if (const desk::JsonValue* c = answer->member("call")) auto call =
//   desk::decode<desk::Call>(*c); if (const desk::JsonValue* l = answer->member("limits")) auto
//   limits = desk::read_limits(*l);
//
// Thread-safety: every function is pure and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellora/agent/model.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

struct JsonMember;

// One parsed JSON value. Integers keep the reader's split: negative ones are std::int64_t, all
// others std::uint64_t; numbers with a fraction or an exponent (and integers too large for 64 bits)
// are double.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // in text order, duplicates kept

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data = nullptr;

  // The first member named `key`; nullptr when there is none or this is not an object.
  const JsonValue* member(std::string_view key) const;

  bool operator==(const JsonValue&) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, std::string>;

// Parses one JSON text (nothing but white space may follow it). Nesting deeper than 128 arrays or
// objects is refused, so hostile input cannot exhaust the stack of later recursive walks.
DecodeResult<JsonValue> parse_json(std::string_view text);

// Decodes a record from a parsed value. Supported: Call, Level, std::optional<Level>, ActionKind,
// FolderGrant, Always, Rules, Limits, Scope. Objects are keyed by field name (unknown keys
// skipped); arrays give the fields in declaration order.
template <class T>
DecodeResult<T> decode(const JsonValue& value);

template <>
DecodeResult<Call> decode<Call>(const JsonValue& value);
template <>
DecodeResult<Level> decode<Level>(const JsonValue& value);
template <>
DecodeResult<std::optional<Level>> decode<std::optional<Level>>(const JsonValue& value);
template <>
DecodeResult<ActionKind> decode<ActionKind>(const JsonValue& value);
template <>
DecodeResult<FolderGrant> decode<FolderGrant>(const JsonValue& value);
template <>
DecodeResult<Always> decode<Always>(const JsonValue& value);
template <>
DecodeResult<Rules> decode<Rules>(const JsonValue& value);
template <>
DecodeResult<Limits> decode<Limits>(const JsonValue& value);
template <>
DecodeResult<Scope> decode<Scope>(const JsonValue& value);

// The company's limits from the `limits` member of a workspace answer.
inline DecodeResult<Limits> read_limits(const JsonValue& value) {
  return decode<Limits>(value);
}

// Parses and decodes in one step; a syntax error comes back as the decode error.
template <class T>
DecodeResult<T> decode_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode<T>(*value);
}

// Encoders, found by nlohmann's `nlohmann::json j = record;`. Keys are the records' JSON keys;
// an absent optional is null; paths are written as their UTF-8 text.
void to_json(nlohmann::json& out, Level level);
void to_json(nlohmann::json& out, ActionKind kind);
void to_json(nlohmann::json& out, const FolderGrant& grant);
void to_json(nlohmann::json& out, const Limits& limits);
void to_json(nlohmann::json& out, const Always& always);
void to_json(nlohmann::json& out, const Rules& rules);
void to_json(nlohmann::json& out, const Call& call);

}  // namespace desk
