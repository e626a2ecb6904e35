#include "link/action_log.hpp"

#include "link/messages.hpp"
#include "platform/folders.hpp"
#include "vellora/agent/audit.hpp"
#include "vellora/agent/files.hpp"

#include <QFile>
#include <QHostInfo>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace vellora::link {

namespace fs = std::filesystem;

namespace {

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

QString describe(const audit::ActionLogError& error) {
  return text(audit::describe_error(error));
}

audit::ActionLogError file_failure(const fs::path& path, const std::string& why) {
  audit::ActionLogError error;
  error.kind = audit::ActionLogError::Kind::file;
  error.path = path;
  error.why = why;
  return error;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

// The one open log of the process, behind its own lock.
struct OpenLog {
  std::mutex mutex;
  std::optional<audit::ActionLog> log;
};

OpenLog& open_log() {
  static OpenLog shared;
  return shared;
}

// Sets a damaged log aside under its set-aside name and starts a new one with `log_restarted`.
std::expected<audit::ActionLog, QString> restart(const fs::path& path, const std::string& device,
                                                 const audit::ActionLogError& damage) {
  const std::string why = audit::describe_error(damage);
  // Hashed as it is read: a damaged log may be of any size, one unending line included.
  const auto digest = audit::file_sha256(path);
  if (!digest) return std::unexpected(messages::log_cannot_open(describe(digest.error())));
  const std::string kept_as =
      path.stem().string() + "-damaged-" + std::to_string(now_ms()) + ".jsonl";
  std::error_code ec;
  fs::rename(path, path.parent_path() / kept_as, ec);
  if (ec)
    return std::unexpected(messages::log_cannot_open(describe(file_failure(path, ec.message()))));
  auto fresh = audit::open(path, device);
  if (!fresh) return std::unexpected(messages::log_cannot_open(describe(fresh.error())));
  auto first = audit::append(*fresh, "log_restarted",
                             {{"kept_as", kept_as}, {"sha256", *digest}, {"why", why}});
  if (!first) return std::unexpected(messages::log_cannot_open(describe(first.error())));
  return std::move(*fresh);
}

}  // namespace

std::string log_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (!qEnvironmentVariableIsSet(name)) continue;
    const QByteArray raw = qgetenv(name);
    const QString value = QString::fromUtf8(raw);
    // A value that is not valid text counts as not set.
    if (value.toUtf8() == raw) return raw.toStdString();
  }
  const QString host = QHostInfo::localHostName();
  if (!host.isEmpty()) return host.toStdString();
  return messages::log_this_computer;
}

std::expected<void, QString> log_action(const QString& identifier, std::string_view kind,
                                        nlohmann::json data) {
  const QString folder = platform::data_folder(identifier);
  if (folder.isEmpty())
    return std::unexpected(
        messages::data_folder_missing(QString::fromLatin1(messages::no_data_folder)));
  const fs::path path =
      fs::path(QFile::encodeName(folder).toStdString()) / "audit" / "device.jsonl";
  const std::string device = log_device_name();

  OpenLog& shared = open_log();
  std::lock_guard lock(shared.mutex);
  std::error_code ec;
  const bool usable =
      shared.log && shared.log->path == path && fs::exists(fs::symlink_status(path, ec));
  if (!usable) {
    auto opened = audit::open(path, device);
    if (opened) {
      shared.log = std::move(*opened);
    } else if (opened.error().kind == audit::ActionLogError::Kind::file) {
      return std::unexpected(messages::log_cannot_open(describe(opened.error())));
    } else {
      auto restarted = restart(path, device, opened.error());
      if (!restarted) return std::unexpected(restarted.error());
      shared.log = std::move(*restarted);
    }
  }
  auto written = audit::append(*shared.log, kind, data);
  if (!written && written.error().kind != audit::ActionLogError::Kind::file) {
    // The file was damaged while this process held it (cut short, rewritten, a bad line added):
    // it is set aside as a damaged log found on opening is, and the entry goes to the new log.
    auto restarted = restart(path, device, written.error());
    if (!restarted) {
      shared.log.reset();
      return std::unexpected(restarted.error());
    }
    shared.log = std::move(*restarted);
    written = audit::append(*shared.log, kind, std::move(data));
  }
  if (!written) {
    shared.log.reset();
    return std::unexpected(messages::log_cannot_write(describe(written.error())));
  }
  return {};
}

QCoro::Task<void> post_company_log(desk::Station station, QString line, ClientLimits limits,
                                   maps::LineSink diagnostics) {
  QString base;
  QString key;
  {
    auto guard = station.desk->lock();
    if (!guard || !(*guard)->saved.link) co_return;
    base = QString::fromStdString((*guard)->saved.link->base);
    key = QString::fromStdString((*guard)->saved.link->key);
  }
  auto client = desk_client(limits);
  if (!client) co_return;
  const std::shared_ptr<DeskClient> sender = *client;
  const QString address = base + QStringLiteral("/api/computer/log");
  const nlohmann::json body = {{"what", line.toStdString()}};
  auto posting = sender->send(QByteArrayLiteral("POST"), address, key, body);
  const WorkspaceReply reply = co_await posting;
  if (!reply.answered()) diagnostics(messages::company_log_missed(reply.error));
}

}  // namespace vellora::link
