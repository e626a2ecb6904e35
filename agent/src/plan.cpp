// Call planning: resolves what a call names, decides what it needs and writes the consent question,
// or refuses. Only reads the file system: the executor plans again right before acting and
// compares, so any side effect here would be repeated and any randomness would fail that check.
#include "vellora/agent/plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/trash.hpp"
#include "posix_io.hpp"
#include "unicode_text.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/guards.hpp"
#include "vellora/agent/known_folders.hpp"
#include "vellora/agent/visible_text.hpp"

namespace desk {

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t write_limit = 2 * mib;
constexpr std::uint64_t copy_read_floor = 20 * mib;
constexpr std::uint64_t copy_read_ceiling = 500 * mib;
constexpr std::size_t detail_limit = 20'000;
constexpr std::size_t command_limit = 8'000;
constexpr std::size_t diff_wrap_over = 240;  // bytes, without the line feed

constexpr std::string_view say_what = "Say what to look for.";
constexpr std::string_view inside_itself = "A folder can't go inside itself.";
constexpr std::string_view move_root =
    "That is the folder you opened to VELL. Move something inside it instead.";
constexpr std::string_view secret_folder =
    "That folder holds a file of passwords or keys, so it stays.";
constexpr std::string_view folder_unchecked =
    "That folder couldn't be looked through to its end, so it stays. Try it again.";
constexpr std::string_view delete_root =
    "That is the folder you opened to VELL. It can't be deleted from here.";
constexpr std::string_view one_project =
    "Commands run in one project folder, not the whole computer. Pick or make a folder first.";
constexpr std::string_view bad_command = "That command can't be run.";
constexpr std::string_view git_files =
    "Git's own files aren't edited directly. Run a git command instead.";
constexpr std::string_view no_change = "That changes nothing.";
constexpr std::string_view say_which = "Say which words to change.";
constexpr std::string_view not_there = "Those words aren't in the file. Read it again.";

std::string times_there(std::size_t count) {
  return "Those words are in the file " + std::to_string(count) +
         " times. Give more of the text around them.";
}

// The name a title gives: controls that would reorder or hide part of it are written out, so the
// title reads as what the call acts on.
std::string title_name(const fs::path& path) {
  return mark_invisible(display_name(path));
}

std::unexpected<DeskError> refuse(std::string_view text) {
  return fail_said(std::string(text));
}

// Trimmed the way call paths are: any Unicode white space.
bool is_blank(std::string_view text) {
  return text::trim_white_space(text).empty();
}

bool is_drive_root(const fs::path& path) {
  const auto roots = drive_roots();
  return std::find(roots.begin(), roots.end(), path) != roots.end();
}

fs::path parent_or_self(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() || parent == path ? path : parent;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The defaults every plan starts from: look and run cover the target itself, change and delete
// its folder; "always" is offered unless that folder is a whole drive.
Plan build_plan(std::string title, const fs::path& target, const fs::path& root, ActionKind kind,
                std::string detail = {}) {
  Plan plan;
  plan.title = std::move(title);
  plan.target = target;
  plan.detail = std::move(detail);
  plan.root = root;
  plan.folder =
      (kind == ActionKind::look || kind == ActionKind::run) ? target : parent_or_self(target);
  plan.may_always = !is_drive_root(plan.folder);
  plan.kind = kind;
  return plan;
}

std::uint64_t whole_mib_up(std::uint64_t bytes) {
  return bytes / mib + (bytes % mib ? 1 : 0);
}

// A path that does not exist yet, moved to the first free name beside what is there.
DeskResult<fs::path> new_free_path(const fs::path& prepared) {
  auto resolved = resolve_new_path(prepared);
  if (!resolved) return resolved;
  return free_name(*resolved);
}

bool has_git_component(const fs::path& path) {
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't')
      return true;
  }
  return false;
}

bool has_long_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > diff_wrap_over) return true;
    start = end + 1;
  }
  return false;
}

DeskResult<Plan> plan_everywhere(const Scope& scope, const Call& call) {
  const bool find = std::holds_alternative<Call::Find>(call.value);
  if (find) {
    const auto& f = std::get<Call::Find>(call.value);
    if (is_blank(f.name) && is_blank(f.text)) return refuse(say_what);
  }
  const auto roots = open_roots(scope);
  if (roots.empty()) return fail(DeskError::Kind::NotShared);
  const fs::path& first = roots.front();
  return build_plan(find ? "Search everything that is open" : "Look at what is open", first, first,
                    ActionKind::look);
}

DeskResult<Plan> plan_list(const Scope& scope, const Call::List& call) {
  auto target = resolve_target(scope, call.path, Level::look);
  if (!target) return std::unexpected(target.error());
  if (!is_folder(target->path)) return fail(DeskError::Kind::NotFolder);
  return build_plan("Look in " + title_name(target->path), target->path, target->root,
                    ActionKind::look);
}

DeskResult<Plan> plan_find(const Scope& scope, const Call::Find& call) {
  auto target = resolve_target(scope, call.path, Level::look);
  if (!target) return std::unexpected(target.error());
  if (!is_folder(target->path)) return fail(DeskError::Kind::NotFolder);
  if (is_blank(call.name) && is_blank(call.text)) return refuse(say_what);
  return build_plan("Search " + title_name(target->path), target->path, target->root,
                    ActionKind::look);
}

DeskResult<Plan> plan_read(const Scope& scope, const Call::Read& call) {
  auto target = resolve_target(scope, call.path, Level::look);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  if (!fs::is_regular_file(target->path, ec)) return fail(DeskError::Kind::NotFile);
  return build_plan("Read " + title_name(target->path), target->path, target->root,
                    ActionKind::look);
}

DeskResult<Plan> plan_write(const Scope& scope, const Call& call) {
  const auto& w = std::get<Call::Write>(call.value);
  if (w.content.size() > write_limit)
    return fail(DeskError::too_big(whole_mib_up(w.content.size()), write_limit / mib));
  auto prepared = path_from_text(w.path);
  if (!prepared) return std::unexpected(prepared.error());
  std::error_code ec;
  if (w.replace && fs::exists(fs::symlink_status(*prepared, ec)))
    return plan_replace(scope, call, w.path);
  auto target = new_free_path(*prepared);
  if (!target) return std::unexpected(target.error());
  auto root = check_level(scope, *target, Level::change);
  if (!root) return std::unexpected(root.error());
  return build_plan("Make " + title_name(*target), *target, *root, ActionKind::change,
                    shorten_text(w.content, detail_limit));
}

DeskResult<Plan> plan_folder(const Scope& scope, const Call::Folder& call) {
  auto prepared = path_from_text(call.path);
  if (!prepared) return std::unexpected(prepared.error());
  auto target = resolve_new_path(*prepared);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  if (fs::exists(*target, ec)) return fail(DeskError::Kind::Exists);
  auto root = check_level(scope, *target, Level::change);
  if (!root) return std::unexpected(root.error());
  return build_plan("Make the folder " + title_name(*target), *target, *root, ActionKind::change);
}

DeskResult<Plan> plan_copy_or_move(const Scope& scope, std::string_view from, std::string_view to,
                                   bool move) {
  auto source = resolve_target(scope, from, move ? Level::change : Level::look);
  if (!source) return std::unexpected(source.error());
  const bool source_is_folder = is_folder(source->path);
  if (move) {
    if (source->path == source->root) return refuse(move_root);
    if (source_is_folder) {
      if (auto lower = has_lower_part(scope, source->path, Level::change); !lower)
        return std::unexpected(lower.error());
    }
  }
  if (source_is_folder) {
    if (auto guarded = holds_guarded_folder(scope, source->path); !guarded)
      return std::unexpected(guarded.error());
  }

  auto prepared = path_from_text(to);
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path wanted = is_folder(*prepared) ? *prepared / source->path.filename() : *prepared;
  auto destination = new_free_path(wanted);
  if (!destination) return std::unexpected(destination.error());
  auto root = check_level(scope, *destination, Level::change);
  if (!root) return std::unexpected(root.error());
  if (scan::is_inside(*destination, source->path)) return refuse(inside_itself);

  if (!move && !source_is_folder) {
    // Reading it whole proves it is within the copy size limit and holds no secrets.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source->path, ec);
    const std::uint64_t cap =
        std::clamp<std::uint64_t>(ec ? 0 : size, copy_read_floor, copy_read_ceiling);
    if (auto bytes = read_capped(source->path, cap); !bytes) return std::unexpected(bytes.error());
  }

  const std::string verb = move ? "Move " : "Copy ";
  Plan plan = build_plan(verb + title_name(source->path), source->path, *root, ActionKind::change,
                         "From " + path_text(source->path) + "\nTo " + path_text(*destination));
  plan.to = *destination;
  const fs::path source_parent = parent_or_self(source->path);
  const fs::path destination_parent = parent_or_self(*destination);
  if (!move) {
    plan.folder = destination_parent;
    plan.may_always = !is_drive_root(plan.folder);
    return plan;
  }
  plan.folder =
      scan::is_inside(destination_parent, source_parent) ? source_parent : destination_parent;
  const bool related = scan::is_inside(source_parent, destination_parent) ||
                       scan::is_inside(destination_parent, source_parent);
  plan.may_always = source->root == *root && related && !is_drive_root(plan.folder);
  return plan;
}

DeskResult<Plan> plan_delete(const Scope& scope, const Call::Delete& call) {
  auto target = resolve_target(scope, call.path, Level::full);
  if (!target) return std::unexpected(target.error());
  if (target->path == target->root) return refuse(delete_root);
  if (is_folder(target->path)) {
    if (auto lower = has_lower_part(scope, target->path, Level::full); !lower)
      return std::unexpected(lower.error());
    if (auto guarded = holds_guarded_folder(scope, target->path); !guarded)
      return std::unexpected(guarded.error());
    switch (holds_secret_files(target->path)) {
      case SecretFiles::found:
        return refuse(secret_folder);
      case SecretFiles::unfinished:
        return refuse(folder_unchecked);
      case SecretFiles::none:
        break;
    }
  }
  return build_plan(
      "Move " + title_name(target->path) + " to the " + std::string(::platform::trash_name),
      target->path, target->root, ActionKind::remove);
}

DeskResult<Plan> plan_run(const Scope& scope, const Call::Run& call) {
  auto target = resolve_target(scope, call.folder, Level::full);
  if (!target) return std::unexpected(target.error());
  if (!is_folder(target->path)) return fail(DeskError::Kind::NotFolder);
  if (is_blank(call.command) || call.command.size() > command_limit ||
      call.command.find('\0') != std::string::npos)
    return refuse(bad_command);
  // The target is canonical, so the home folder is compared in its canonical form too.
  auto home = profile_folder();
  if (home) home = canonicalize(*home).value_or(*home);
  if (is_drive_root(target->path) || (home && scan::is_inside(*home, target->path)))
    return refuse(one_project);
  Plan plan = build_plan("Run a command in " + title_name(target->path), target->path, target->root,
                         ActionKind::run, call.command);
  plan.may_always = false;
  return plan;
}

}  // namespace

DeskResult<Plan> plan_call(const Scope& scope, const Call& call) {
  return std::visit(
      [&](const auto& c) -> DeskResult<Plan> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Call::List> || std::is_same_v<T, Call::Find>) {
          if (is_everywhere(c.path)) return plan_everywhere(scope, call);
          if constexpr (std::is_same_v<T, Call::List>)
            return plan_list(scope, c);
          else
            return plan_find(scope, c);
        } else if constexpr (std::is_same_v<T, Call::Read>) {
          return plan_read(scope, c);
        } else if constexpr (std::is_same_v<T, Call::Write>) {
          return plan_write(scope, call);
        } else if constexpr (std::is_same_v<T, Call::Edit>) {
          return plan_replace(scope, call, c.path);
        } else if constexpr (std::is_same_v<T, Call::Folder>) {
          return plan_folder(scope, c);
        } else if constexpr (std::is_same_v<T, Call::Copy>) {
          return plan_copy_or_move(scope, c.from, c.to, false);
        } else if constexpr (std::is_same_v<T, Call::Move>) {
          return plan_copy_or_move(scope, c.from, c.to, true);
        } else if constexpr (std::is_same_v<T, Call::Delete>) {
          return plan_delete(scope, c);
        } else {
          return plan_run(scope, c);
        }
      },
      call.value);
}

DeskResult<Plan> plan_replace(const Scope& scope, const Call& call, std::string_view path) {
  auto target = resolve_target(scope, path, Level::change);
  if (!target) return std::unexpected(target.error());
  if (has_git_component(target->path)) return refuse(git_files);
  auto content = edit_content(call, target->path);
  if (!content) return std::unexpected(content.error());
  if (content->next == content->current) return refuse(no_change);

  std::string diff;
  if (has_long_line(content->current) || has_long_line(content->next))
    diff = line_diff(wrap_long_lines(content->current), wrap_long_lines(content->next));
  else
    diff = line_diff(content->current, content->next);

  Plan plan = build_plan("Change " + title_name(target->path), target->path, target->root,
                         ActionKind::change, shorten_text(diff, detail_limit));
  plan.digest = content->digest;
  return plan;
}

DeskResult<EditContent> edit_content(const Call& call, const fs::path& file) {
  auto read = read_text(file);
  if (!read) return std::unexpected(read.error());
  return edit_content(call, std::move(*read));
}

DeskResult<EditContent> edit_content(const Call& call, TextFile read) {
  EditContent out{read.text, std::move(read.text), std::move(read.digest)};
  if (const auto* write = std::get_if<Call::Write>(&call.value)) {
    out.next = write->content;
  } else if (const auto* edit = std::get_if<Call::Edit>(&call.value)) {
    if (edit->old.empty()) return refuse(say_which);
    std::size_t count = 0, at = std::string::npos;
    for (std::size_t pos = out.current.find(edit->old); pos != std::string::npos;
         pos = out.current.find(edit->old, pos + edit->old.size())) {
      if (count++ == 0) at = pos;
    }
    if (count == 0) return refuse(not_there);
    if (count > 1) return fail_said(times_there(count));
    out.next.replace(at, edit->old.size(), edit->new_);
  }
  return out;
}

SecretFiles holds_secret_files(const fs::path& folder) {
  // One folder of the way down: who it is, and its sub-folders still to walk.
  struct Step {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> folders;
    std::size_t next = 0;
  };
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  const auto out_of_room = [](int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
  };
  // Reads the folder open as `fd` into a step: `found` when it holds a secret name.
  const auto read = [&](int fd, const struct stat& st, Step& step) {
    step = Step{st.st_dev, st.st_ino, {}, 0};
    auto entries = posix::DirStream::open(fd);
    if (!entries)  // unreadable: passed over, unless the walk itself ran out
      return out_of_room(entries.error().value()) ? SecretFiles::unfinished : SecretFiles::none;
    for (posix::DirView e; entries->next(e);) {
      if (scan::is_secret_name(e.name)) return SecretFiles::found;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat entry {};
        if (::fstatat(fd, e.name.data(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(entry.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR && e.name != "node_modules") step.folders.emplace_back(e.name);
    }
    return SecretFiles::none;
  };

  posix::Fd current(::open(folder.c_str(), folder_flags));
  if (!current) return out_of_room(errno) ? SecretFiles::unfinished : SecretFiles::none;
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return SecretFiles::none;
  std::vector<Step> way(1);
  if (const auto seen = read(current.get(), st, way.back()); seen != SecretFiles::none) return seen;
  // Every folder met, so that a bind mount of a folder above can't make the walk go round.
  std::set<std::pair<dev_t, ino_t>> met{{st.st_dev, st.st_ino}};

  while (true) {
    Step& step = way.back();
    if (step.next < step.folders.size()) {
      const std::string& name = step.folders[step.next++];
      // Not followed: a folder swapped for a link since it was read is not entered.
      posix::Fd child(::openat(current.get(), name.c_str(), folder_flags));
      if (!child) {
        if (out_of_room(errno)) return SecretFiles::unfinished;
        continue;  // gone, or can't be opened: passed over
      }
      if (::fstat(child.get(), &st) != 0 || !met.insert({st.st_dev, st.st_ino}).second) continue;
      Step below;
      if (const auto seen = read(child.get(), st, below); seen != SecretFiles::none) return seen;
      way.push_back(std::move(below));
      current = std::move(child);
      continue;
    }
    way.pop_back();
    if (way.empty()) return SecretFiles::none;
    // Back up through "..", which must be the folder the walk came down from.
    posix::Fd parent(::openat(current.get(), "..", folder_flags & ~O_NOFOLLOW));
    if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_dev != way.back().dev ||
        st.st_ino != way.back().ino)
      return SecretFiles::unfinished;
    current = std::move(parent);
  }
}

}  // namespace desk
