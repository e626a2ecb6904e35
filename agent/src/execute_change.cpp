// The executor's arms that change things: write, edit, folder, copy, move, delete and run. Each
// acts only on the new plan's target and destination.
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "execute_arms.hpp"
#include "platform/trash.hpp"
#include "posix_io.hpp"
#include "vellora/agent/change.hpp"
#include "vellora/agent/command.hpp"
#include "vellora/agent/files.hpp"

namespace desk::arms {

namespace {

constexpr const char* file_changed_since_asked =
    "That file changed after you were asked, so nothing was done. Try it again.";
constexpr const char* other_drive = "That is on another drive. Copy it instead.";

// Makes the receiving folder of `path` (and any missing folders above it), then checks that it is
// still the folder that was planned.
DeskResult<void> prepare_parent(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path)
    return fail(DeskError::Kind::NotShared);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(io_error_text(ec));
  return check_parent(path);
}

// Renames without ever replacing what is at `to`: a name that turned up since planning is left
// alone rather than overwritten.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return posix::last_error();
  // A file system without the no-replace flag: look first (a narrow race, but never a blind
  // overwrite of something that was there before).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return posix::last_error();
  return {};
}

}  // namespace

DeskResult<Json> write(const Scope& scope, const Call& call, const Plan& plan,
                       const Plan& snapshot) {
  if (plan.digest) return edit(scope, call, plan, snapshot);
  const auto& content = std::get<Call::Write>(call.value).content;
  if (auto ready = prepare_parent(plan.target); !ready) return fail(ready.error());
  bool created = false;
  if (auto ec = posix::create_file(plan.target, content, 0666, created))
    return fail(io_error_text(ec));
  return Json{
      {"bytes", content.size()}, {"made", path_text(plan.target)}, {"sha256", sha256_hex(content)}};
}

DeskResult<Json> edit(const Scope& scope, const Call& call, const Plan& plan,
                      const Plan& snapshot) {
  auto content = edit_content(call, plan.target);
  if (!content) return fail(content.error());
  if (!snapshot.digest || *snapshot.digest != content->digest)
    return fail_said(file_changed_since_asked);
  auto earlier = make_earlier_version(scope.versions, plan.target, content->current);
  if (!earlier) return fail(earlier.error());
  if (auto replaced = replace_file(plan.target, content->next); !replaced)
    return fail(replaced.error());
  return Json{{"bytes", content->next.size()},
              {"changed", path_text(plan.target)},
              {"earlier_version", path_text(*earlier)},
              {"sha256", sha256_hex(content->next)}};
}

DeskResult<Json> folder(const Plan& plan) {
  std::error_code ec;
  fs::create_directories(plan.target, ec);
  if (ec) return fail(io_error_text(ec));
  return Json{{"made", path_text(plan.target)}};
}

DeskResult<Json> copy(const Scope& scope, const Plan& plan) {
  if (!plan.to) return fail(DeskError::Kind::NotShared);
  if (auto ready = prepare_parent(*plan.to); !ready) return fail(ready.error());
  CopyCounts counts;
  if (auto copied = copy_tree(scope, plan.target, *plan.to, counts); !copied)
    return fail(copied.error());
  return Json{{"copied", path_text(plan.target)},
              {"files", counts.files},
              {"left_out", counts.left_out},
              {"to", path_text(*plan.to)}};
}

DeskResult<Json> move(const Plan& plan) {
  if (!plan.to) return fail(DeskError::Kind::NotShared);
  if (auto ready = prepare_parent(*plan.to); !ready) return fail(ready.error());
  if (auto ec = rename_no_replace(plan.target, *plan.to)) {
    if (ec == std::errc::cross_device_link) return fail_said(other_drive);
    return fail(io_error_text(ec));
  }
  return Json{{"moved", path_text(plan.target)}, {"to", path_text(*plan.to)}};
}

DeskResult<Json> remove(const Plan& plan) {
  if (auto trashed = platform::move_to_trash(plan.target); !trashed)
    return fail_said("It couldn't go to the " + std::string(platform::trash_name) +
                     ", so it was left alone: " + trashed.error());
  return Json{{"deleted", path_text(plan.target)}, {"to", platform::trash_name}};
}

std::uint64_t run_limit(std::uint64_t seconds) {
  if (seconds == 0) return 120;
  return seconds < 900 ? seconds : 900;
}

DeskResult<Json> run(const Scope& scope, const Call::Run& call, const Plan& plan,
                     const StopFlag& stop) {
  auto output =
      command::run(plan.target, call.command, scope.scratch, run_limit(call.seconds), stop);
  if (!output) return fail(output.error());
  return Json(*output);
}

}  // namespace desk::arms
