// Call planning: before a computer call touches anything, every path it names is resolved, the
// level and kind it needs are decided, and the consent question (title, detail, the folder an
// "always" answer covers) is written, or the call is refused.
// Thread-safety: every function here is a pure function of its arguments and the file system and
// may run on several threads at once. Planning reads the file system and never changes it; the
// same call on the same files gives an equal Plan, which is what the executor's freshness check
// relies on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

namespace fs = std::filesystem;

// A planned computer call with its consent question.
struct Plan {
  std::string title;                  // the question's title
  fs::path target;                    // canonical; for copy and move the source
  std::string detail;                 // the question's detail; empty for most calls
  fs::path root;                      // covering grant root; for copy and move the destination's
  fs::path folder;                    // what an "always" answer would cover
  std::optional<fs::path> to;         // destination of a copy or move
  std::optional<std::string> digest;  // sha256_hex of the file being changed (edit, replace)
  bool may_always = false;            // an "always" answer may be offered and applied
  ActionKind kind = ActionKind::look;

  // Paths compare component by component, texts byte for byte: any difference means the call is
  // no longer what the person was asked about.
  bool operator==(const Plan&) const = default;
};

// The plan of one call, or the first refusal that applies.
DeskResult<Plan> plan_call(const Scope& scope, const Call& call);

// The plan of a change to an existing file's text: an edit, or a write with `replace` whose
// target exists. `path` is the call's path text.
DeskResult<Plan> plan_replace(const Scope& scope, const Call& call, std::string_view path);

struct EditContent {
  std::string current;  // the file's text now
  std::string next;     // the text after the change
  std::string digest;   // sha256_hex of the file's bytes now
};

// The current and new text of `file` for an edit or a write call (`file` is the resolved target).
// Any other kind of call changes nothing: its new text is the current text.
DeskResult<EditContent> edit_content(const Call& call, const fs::path& file);
// The same for a file's text already read.
DeskResult<EditContent> edit_content(const Call& call, TextFile read);

// Lines longer than 240 bytes broken for display (" ↩" and a line break at the break points).
std::string wrap_long_lines(std::string_view text);

// Unified-diff hunks ("@@ -a,b +c,d @@" headers, lines prefixed "-", "+" or " ") with two lines of
// context; no file-name lines. Empty when the texts are equal.
std::string line_diff(std::string_view current, std::string_view next);

// Whether any name at any depth inside `folder` is a password or key file name. Links and
// folders named node_modules are not entered; unreadable entries and folders are passed over.
// The walk goes from folder to folder by descriptor, so no depth hides a name; it is
// `unfinished` when it could not go on (no descriptors or memory left, or a folder moved away
// under it so that the way back up no longer led where it came from).
enum class SecretFiles { none, found, unfinished };
SecretFiles holds_secret_files(const fs::path& folder);

}  // namespace desk
