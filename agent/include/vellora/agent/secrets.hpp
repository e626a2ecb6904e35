// Whether a file's content holds passwords, keys or tokens, looking inside Office documents.
// Thread-safety: pure functions, safe on any thread; the expressions they use are compiled once
// and shared read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace secrets {

// True when the content holds a secret. `name` is the file's display name (its extension picks
// plain text or Office document; a file with an Office name that is no zip archive is judged as
// plain text). Never fails: what cannot be read counts as holding nothing,
// except an Office document too large to check (more inflated text or more text parts than a
// bounded look allows) or one whose check was stopped through `stop`: that counts as holding
// secrets, so it is refused rather than passed unchecked.
bool content_has_secret(std::string_view name, std::span<const std::uint8_t> bytes,
                        const std::atomic<bool>* stop = nullptr);

// The plain text that the tests see in one XML part of an Office document: line-ending tags
// become line feeds, every other tag goes; references are left as written.
std::string document_text(std::string_view part);

// Every occurrence of `piece`, left to right without overlaps, replaced by one line feed. An
// empty piece replaces nothing.
std::string replace_with_line_feed(std::string_view text, std::string_view piece);

}  // namespace secrets
