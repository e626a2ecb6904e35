// The vocabulary shared by the agent and the computer link: the computer call, access levels,
// granted folders, the company's limits and the person's saved choices.
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desk {

// Ordered look < change < full; the enumerator value is the rank.
enum class Level : std::uint8_t { look = 0, change = 1, full = 2 };

// "look", "change", "full".
std::string_view level_name(Level level);
// "Look only", "Look and change", "Full access".
std::string_view level_display_name(Level level);

// What a remembered answer or a consent question covers, in this order.
enum class ActionKind : std::uint8_t { look = 0, change = 1, remove = 2, run = 3 };

// "look", "change", "delete", "run".
std::string_view action_kind_name(ActionKind kind);

struct FolderGrant {
  std::filesystem::path root;
  Level level = Level::look;
  bool operator==(const FolderGrant&) const = default;
};

struct Limits {
  std::optional<Level> level;  // none: the company has not turned computer access on
  bool may_skip = false;
  bool whole = false;
  bool operator==(const Limits&) const = default;
};

struct Always {
  std::filesystem::path root;
  ActionKind kind = ActionKind::look;
  std::optional<std::string> command;
  bool operator==(const Always&) const = default;
};

struct Rules {
  std::vector<FolderGrant> folders;
  std::optional<Level> whole;
  std::vector<std::filesystem::path> never;
  bool skip = false;
  std::vector<Always> always;
  bool operator==(const Rules&) const = default;
};

// One computer call. The variant's index is the call's number (list = 0 ... run = 9).
struct Call {
  struct List {
    std::string path;
    bool operator==(const List&) const = default;
  };
  struct Find {
    std::string path;
    std::string name;
    std::string text;
    bool operator==(const Find&) const = default;
  };
  struct Read {
    std::string path;
    std::uint64_t from = 0;
    bool operator==(const Read&) const = default;
  };
  struct Write {
    std::string path;
    std::string content;
    bool replace = false;
    bool operator==(const Write&) const = default;
  };
  struct Edit {
    std::string path;
    std::string old;   // JSON key "old"
    std::string new_;  // JSON key "new"
    bool operator==(const Edit&) const = default;
  };
  struct Folder {
    std::string path;
    bool operator==(const Folder&) const = default;
  };
  struct Copy {
    std::string from;
    std::string to;
    bool operator==(const Copy&) const = default;
  };
  struct Move {
    std::string from;
    std::string to;
    bool operator==(const Move&) const = default;
  };
  struct Delete {
    std::string path;
    bool operator==(const Delete&) const = default;
  };
  struct Run {
    std::string folder;
    std::string command;
    std::uint64_t seconds = 0;  // 0: the default time limit
    bool operator==(const Run&) const = default;
  };

  using Variant = std::variant<List, Find, Read, Write, Edit, Folder, Copy, Move, Delete, Run>;
  Variant value;

  // The JSON tag: "list" ... "run".
  std::string_view tool() const;
  bool operator==(const Call&) const = default;
};

}  // namespace desk
