/*
 * Runs a shell command in a given folder and gives back the end of its output, its exit code and
 * the time it took. One detached thread per pipe copies stdout or stderr into a shared, locked
 * buffer, while the calling thread polls the process until it exits, the stop flag is set or the
 * time limit passes. The output is gathered after a bounded wait for both readers. A reader can
 * outlive the call, so it shares ownership of the buffer and closes its own descriptor.
 */
#include "vellora/agent/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "output_buffer.hpp"
#include "platform/process.hpp"
#include "utf8.hpp"
#include "vellora/agent/scope.hpp"

namespace command {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto poll_every = std::chrono::milliseconds(40);
constexpr auto drain_at_most = std::chrono::seconds(2);

desk::DeskError could_not_start(const std::string& why) {
  return desk::DeskError::said("The command could not start: " + why);
}

void read_output(int fd, std::shared_ptr<OutputBuffer> store) {
  char buffer[OutputBuffer::chunk];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of data; a read error ends the reader too
    store->add(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  ::close(fd);
  store->reader_done();
}

// `limit` is in seconds. One too large for the clock's duration type counts as no limit, because
// converting it for the comparison would overflow. The test is strict: with a limit of 5, exactly
// 5 s is not past it yet.
bool past_limit(Clock::duration elapsed, std::uint64_t limit) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  if (limit >= static_cast<std::uint64_t>(longest.count())) return false;
  return elapsed > std::chrono::seconds(static_cast<std::int64_t>(limit));
}

}  // namespace

void OutputBuffer::add(std::string_view bytes) {
  std::lock_guard guard(lock_);
  bytes_.append(bytes);
  // Trimming waits until the buffer passes `most` and then goes down to `keep`, so the bytes are
  // not shifted on each read. `keep` must not exceed `most`, or the subtraction would wrap.
  if (bytes_.size() > most) {
    bytes_.erase(0, bytes_.size() - keep);
    cut_ = true;
  }
}

void OutputBuffer::reader_done() {
  {
    std::lock_guard guard(lock_);
    --readers_;
  }
  readers_done_.notify_all();
}

bool OutputBuffer::wait_readers(Clock::duration most_wait) {
  std::unique_lock guard(lock_);
  return readers_done_.wait_for(guard, most_wait, [&] { return readers_ <= 0; });
}

OutputBuffer::Gathered OutputBuffer::gather() {
  std::lock_guard guard(lock_);
  // The size can rest between `keep` and `most` without `add` having trimmed anything, so the last
  // trim happens here and counts as a cut too.
  const std::size_t from = bytes_.size() > keep ? bytes_.size() - keep : 0;
  return Gathered{bytes_.substr(from), cut_ || bytes_.size() > keep};
}

std::size_t OutputBuffer::size() {
  std::lock_guard guard(lock_);
  return bytes_.size();
}

void to_json(nlohmann::json& json, const CommandOutput& out) {
  json = nlohmann::json{{"code", out.code ? nlohmann::json(*out.code) : nlohmann::json(nullptr)},
                        {"cut", out.cut},
                        {"ms", out.ms},
                        {"output", out.output},
                        {"stopped", out.stopped},
                        {"timed_out", out.timed_out}};
}

void kill_tree(int pid) {
  desk::platform::kill_group(pid);
}

desk::DeskResult<CommandOutput> run(const fs::path& folder, std::string_view command,
                                    const fs::path& scratch, std::uint64_t limit, StopFlag stop) {
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return desk::fail(could_not_start(std::generic_category().message(errno)));
  auto out = run(folder_fd, folder, command, scratch, limit, std::move(stop));
  ::close(folder_fd);
  return out;
}

desk::DeskResult<CommandOutput> run(int folder_fd, const fs::path& folder, std::string_view command,
                                    const fs::path& scratch, std::uint64_t limit, StopFlag stop) {
  (void)folder;
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) return desk::fail_said(ec.message());
  auto scratch_path = desk::canonical_existing(scratch);
  if (!scratch_path) return std::unexpected(scratch_path.error());

  const auto start = Clock::now();
  auto child = desk::platform::Process::start_shell(
      folder_fd, command,
      {{"CI", "1"}, {"NO_COLOR", "1"}, {"npm_config_cache", (*scratch_path / "npm").string()}});
  if (!child) return desk::fail(could_not_start(child.error().message()));

  auto store = std::make_shared<OutputBuffer>(2);
  int fds[] = {child->take_stdout(), child->take_stderr()};
  for (std::size_t i = 0; i < 2; ++i) {
    try {
      // Once its thread is detached, the reader owns fds[i]. A failure at i = 1 therefore closes
      // only fds[1] below and leaves fds[0] to the reader already running.
      std::thread(read_output, fds[i], store).detach();
    } catch (const std::system_error& e) {
      // Without its reader the command could fill the pipe and never end: end it now.
      for (std::size_t j = i; j < 2; ++j) ::close(fds[j]);
      child->end_tree();
      return desk::fail(could_not_start(e.what()));
    }
  }

  CommandOutput out;
  while (true) {
    auto ended = child->try_wait();
    if (!ended) return desk::fail_said(ended.error().message());
    if (*ended) {
      out.code = **ended;
      break;
    }
    // The flag is looked at before the clock: when both hold, the run counts as stopped.
    const bool stop_now = stop && stop->load();
    if (stop_now || past_limit(Clock::now() - start, limit)) {
      // Returns within a few seconds whatever the command did to what ends it.
      child->end_tree();
      (stop_now ? out.stopped : out.timed_out) = true;
      break;
    }
    child->pause(poll_every);
  }

  // Processes left behind may hold the pipes open for long; their readers finish by themselves
  // and append to a store that nobody reads any more.
  store->wait_readers(drain_at_most);
  auto gathered = store->gather();
  // Trimming counts bytes, so it can split a multi-byte character at the front, and a command may
  // print bytes that are not UTF-8 at all.
  out.output = desk::utf8::lossy(gathered.bytes);
  out.cut = gathered.cut;
  // The time includes the wait for the readers, so a run that hit its limit can report more than
  // the limit.
  out.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return out;
}

}  // namespace command
