// The executor's arms that change things: write, edit, folder, copy, move, delete and run. Each
// acts only on the new plan's target and destination.
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capped_read.hpp"
#include "change_at.hpp"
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

// Makes the receiving folder of `path` (and any missing folders above it) below the grant, checks
// that it is still the folder that was planned, and gives it held open.
DeskResult<posix::Fd> prepare_parent(const beneath::Root& grant, const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path)
    return fail(DeskError::Kind::NotShared);
  auto folder = grant.make_folders(path.parent_path());
  if (!folder) return fail(beneath::refusal(folder.error()));
  if (auto checked = check_parent(path); !checked) return fail(checked.error());
  return std::move(*folder);
}

// The grant root held open for a change, or the refusal (on a kernel that can't confine opens,
// every change is refused).
DeskResult<beneath::Root> change_root(const fs::path& root) {
  if (auto confined = beneath::require(); !confined) return fail(confined.error());
  return open_root(root);
}

// Renames without ever replacing what is at the destination: a name that turned up since planning
// is left alone rather than overwritten. Both sides are a folder descriptor and a name in it.
std::error_code rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                  const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return posix::last_error();
  // A file system without the no-replace flag: look first (a narrow race, but never a blind
  // overwrite of something that was there before).
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::make_error_code(std::errc::file_exists);
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return posix::last_error();
  return {};
}

bool same_folder(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A name of ours beside the entry, which no one can have guessed beforehand.
std::string staging_name() {
  unsigned char random[12];
  randombytes_buf(random, sizeof random);
  return ".cv-" + std::to_string(::getpid()) + "-" + hex_lower(random) + ".trash";
}

}  // namespace

DeskResult<Json> write(const Scope& scope, const Call& call, const Plan& plan,
                       const Plan& snapshot) {
  if (plan.digest) return edit(scope, call, plan, snapshot);
  const auto& content = std::get<Call::Write>(call.value).content;
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  auto folder = prepare_parent(*grant, plan.target);
  if (!folder) return fail(folder.error());
  bool created = false;
  if (auto ec = posix::create_file_at(folder->get(), plan.target.filename().native(), content, 0666,
                                      created))
    return fail(beneath::refusal(ec));
  return Json{
      {"bytes", content.size()}, {"made", path_text(plan.target)}, {"sha256", sha256_hex(content)}};
}

DeskResult<Json> edit(const Scope& scope, const Call& call, const Plan& plan,
                      const Plan& snapshot) {
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  // The file is read, kept and replaced in the one folder held open here.
  auto at = grant->parent(plan.target);
  if (!at) return fail(beneath::refusal(at.error()));
  const posix::Fd file(::openat(at->folder.get(), at->name.c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file) return fail(beneath::refusal(posix::last_error()));
  auto text = read_text_open(file.get(), display_name(plan.target));
  if (!text) return fail(text.error());
  auto content = edit_content(call, std::move(*text));
  if (!content) return fail(content.error());
  if (!snapshot.digest || *snapshot.digest != content->digest)
    return fail_said(file_changed_since_asked);
  if (auto parent = check_parent(plan.target); !parent) return fail(parent.error());
  auto earlier = make_earlier_version(scope.versions, plan.target, content->current);
  if (!earlier) return fail(earlier.error());
  if (auto replaced = replace_file_at(at->folder.get(), at->name, content->next); !replaced)
    return fail(replaced.error());
  return Json{{"bytes", content->next.size()},
              {"changed", path_text(plan.target)},
              {"earlier_version", path_text(*earlier)},
              {"sha256", sha256_hex(content->next)}};
}

DeskResult<Json> folder(const Plan& plan) {
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  if (auto made = grant->make_folders(plan.target); !made)
    return fail(beneath::refusal(made.error()));
  return Json{{"made", path_text(plan.target)}};
}

DeskResult<Json> copy(const Scope& scope, const Plan& plan) {
  if (!plan.to) return fail(DeskError::Kind::NotShared);
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  if (auto ready = prepare_parent(*grant, *plan.to); !ready) return fail(ready.error());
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
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  auto to = prepare_parent(*grant, *plan.to);
  if (!to) return fail(to.error());
  // The source may lie in another grant than the destination: its folder is opened down its
  // canonical path from "/", with no link followed, which leads to the planned folder or fails.
  auto from_folder = open_root(plan.target.parent_path());
  if (!from_folder) return fail(from_folder.error());
  auto from = from_folder->parent(plan.target);
  if (!from) return fail(beneath::refusal(from.error()));
  if (auto ec = rename_no_replace(from->folder.get(), from->name, to->get(),
                                  plan.to->filename().native())) {
    if (ec == std::errc::cross_device_link) return fail_said(other_drive);
    return fail(beneath::refusal(ec));
  }
  return Json{{"moved", path_text(plan.target)}, {"to", path_text(*plan.to)}};
}

DeskResult<Json> remove(const Plan& plan) {
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  auto at = grant->parent(plan.target);
  if (!at) return fail(beneath::refusal(at.error()));
  auto refused = [](const std::string& why) {
    return fail_said("It couldn't go to the " + std::string(platform::trash_name) +
                     ", so it was left alone: " + why);
  };
  // The trash service takes a path, and a folder on that path may be swapped for a link at any
  // moment. So the entry first gets a name of ours, by descriptor in the folder held open; the
  // path through that name is then checked to lead to the same folder, and handed to the trash.
  // Should the folder be swapped after that check, the path leads to a folder without our name
  // in it, the trash finds nothing to take, and nothing outside is touched.
  const std::string staged = staging_name();
  const int folder = at->folder.get();
  if (::renameat2(folder, at->name.c_str(), folder, staged.c_str(), RENAME_NOREPLACE) != 0) {
    const auto ec = posix::last_error();
    if (ec == std::errc::no_such_file_or_directory) return fail(beneath::refusal(ec));
    return refused(ec.message());
  }
  auto put_back = [&] {
    (void)::renameat2(folder, staged.c_str(), folder, at->name.c_str(), RENAME_NOREPLACE);
  };
  auto again = grant->parent(plan.target);
  if (!again || !same_folder(again->folder.get(), folder)) {
    put_back();
    return fail(DeskError::Kind::NotShared);
  }
  if (auto trashed = platform::move_to_trash(plan.target.parent_path() / staged, at->name, folder);
      !trashed) {
    put_back();
    return refused(trashed.error());
  }
  return Json{{"deleted", path_text(plan.target)}, {"to", platform::trash_name}};
}

std::uint64_t run_limit(std::uint64_t seconds) {
  if (seconds == 0) return 120;
  return seconds < 900 ? seconds : 900;
}

DeskResult<Json> run(const Scope& scope, const Call::Run& call, const Plan& plan,
                     const StopFlag& stop) {
  auto grant = change_root(plan.root);
  if (!grant) return fail(grant.error());
  // The command starts in the folder held open here, whatever its path names by then.
  auto folder = grant->open(plan.target, O_PATH | O_DIRECTORY);
  if (!folder) return fail(beneath::refusal(folder.error()));
  auto output = command::run(folder->get(), plan.target, call.command, scope.scratch,
                             run_limit(call.seconds), stop);
  if (!output) return fail(output.error());
  return Json(*output);
}

}  // namespace desk::arms
