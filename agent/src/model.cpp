#include "vellora/agent/model.hpp"

namespace desk {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::look:
      return "look";
    case Level::change:
      return "change";
    case Level::full:
      return "full";
  }
  return "look";
}

std::string_view level_display_name(Level level) {
  switch (level) {
    case Level::change:
      return "Look and change";
    case Level::full:
      return "Full access";
    case Level::look:
      break;
  }
  return "Look only";
}

std::string_view action_kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::look:
      return "look";
    case ActionKind::change:
      return "change";
    case ActionKind::remove:
      return "delete";
    case ActionKind::run:
      return "run";
  }
  return "look";
}

std::string_view Call::tool() const {
  static constexpr std::string_view tags[] = {"list",   "find", "read", "write",  "edit",
                                              "folder", "copy", "move", "delete", "run"};
  return tags[value.index()];
}

}  // namespace desk
