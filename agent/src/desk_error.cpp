/*
 * Turns a DeskError into message text: its kind picks the wording, and value, size and limit fill
 * the gaps for the kinds that use them.
 */
#include "vellora/agent/desk_error.hpp"

#include <string>

namespace desk {

namespace {
// Texts that name the running system follow the platform.
#ifdef _WIN32
constexpr const char* system_word = "Windows";
#else
constexpr const char* system_word = "Linux";
#endif
}  // namespace

std::string DeskError::text() const {
  switch (kind) {
    case Kind::FullPath:
      return "Give the full path, starting from a drive or a shared folder.";
    case Kind::BadName:
      return "\"" + value + "\" isn't a name " + std::string(system_word) +
             " allows for a file or folder.";
    case Kind::NotShared:
      return "That isn't in a folder your company has shared with the assistant.";
    case Kind::Blocked:
      return "Your company has blocked that folder.";
    case Kind::System:
      return "System folders are off limits.";
    case Kind::Kinds:
      return "The assistant can only read and save these file types: " + value + ".";
    // Both numbers are printed unconverted, so they must already be in megabytes: size 25 and
    // limit 20 give "25 MB; the limit is 20 MB."
    case Kind::TooBig:
      return "That file is " + std::to_string(size) + " MB; the limit is " + std::to_string(limit) +
             " MB.";
    case Kind::ReadOnly:
      return "That folder is shared read-only.";
    case Kind::Exists:
      return "A file with that name is already there. Pick another name.";
    case Kind::NotFound:
      return "Not found.";
    case Kind::NotFolder:
      return "Expected a folder.";
    case Kind::NotFile:
      return "Expected a file.";
    // Here value is the whole message, not a piece quoted inside one as for BadName.
    case Kind::Said:
      return value;
  }
  // Reached only when kind matches no case above; flowing off the end without a return would be
  // undefined behaviour.
  return value;
}

}  // namespace desk
