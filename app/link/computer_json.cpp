#include "link/computer_json.hpp"

#include "link/messages.hpp"
#include "platform/folders.hpp"
#include "vellora/agent/decode_record.hpp"

#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <unistd.h>
#include <QFile>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

namespace desk {

namespace {

using namespace decoding;

constexpr Shape<Link, 4> link_shape{
    "struct Link",
    "struct Link with 4 elements",
    {{{"base", true, [](const JsonValue& v, Link& o) { return read_string(v, o.base); }},
      {"id", true, [](const JsonValue& v, Link& o) { return read_string(v, o.id); }},
      {"name", true, [](const JsonValue& v, Link& o) { return read_string(v, o.name); }},
      {"key", true, [](const JsonValue& v, Link& o) { return read_string(v, o.key); }}}}};

Status read_optional_link(const JsonValue& v, std::optional<Link>& out) {
  if (std::holds_alternative<std::nullptr_t>(v.data)) {
    out.reset();
    return {};
  }
  return read_with_decode(v, out.emplace());
}

constexpr Shape<Saved, 3> saved_shape{
    "struct Saved",
    "struct Saved with 3 elements",
    {{{"link", false, [](const JsonValue& v, Saved& o) { return read_optional_link(v, o.link); }},
      {"rules", false, [](const JsonValue& v, Saved& o) { return read_with_decode(v, o.rules); }},
      {"chosen", false, [](const JsonValue& v, Saved& o) { return read_bool(v, o.chosen); }}}}};

constexpr Shape<Picked, 3> picked_shape{
    "struct Picked",
    "struct Picked with 3 elements",
    {{{"folders", true, [](const JsonValue& v, Picked& o) { return read_list(v, o.folders); }},
      {"whole", false, [](const JsonValue& v, Picked& o) { return read_with_decode(v, o.whole); }},
      {"skip", true, [](const JsonValue& v, Picked& o) { return read_bool(v, o.skip); }}}}};

}  // namespace

template <>
DecodeResult<Link> decode<Link>(const JsonValue& value) {
  return from_value(link_shape, value);
}

template <>
DecodeResult<Saved> decode<Saved>(const JsonValue& value) {
  return from_value(saved_shape, value);
}

template <>
DecodeResult<Picked> decode<Picked>(const JsonValue& value) {
  return from_value(picked_shape, value);
}

}  // namespace desk

namespace vellora::link {

namespace fs = std::filesystem;

namespace {

QString system_text(int error) {
  return QString::fromStdString(std::error_code(error, std::system_category()).message());
}

std::string path_text(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

nlohmann::ordered_json level_json(const std::optional<desk::Level>& level) {
  return level ? nlohmann::ordered_json(std::string(desk::level_name(*level)))
               : nlohmann::ordered_json(nullptr);
}

bool valid_utf8(std::string_view bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  return !decoder.hasError();
}

}  // namespace

std::expected<fs::path, QString> computer_json_path(const QString& identifier) {
  const QString folder = platform::data_folder(identifier);
  if (folder.isEmpty()) return std::unexpected(QString::fromLatin1(messages::no_data_folder));
  return fs::path(QFile::encodeName(folder).toStdString()) / "computer.json";
}

desk::DecodeResult<desk::Saved> parse_saved(std::string_view text) {
  // The JSON reader would step over a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("expected value at line 1 column 1"));
  return desk::decode_text<desk::Saved>(text);
}

std::expected<std::string, QString> computer_json_text(const desk::Saved& saved,
                                                       const KeySeal& seal) {
  using Json = nlohmann::ordered_json;
  Json link = nullptr;
  if (saved.link) {
    auto key = seal.seal(saved.link->key);
    if (!key) return std::unexpected(messages::cannot_save(key.error()));
    link = Json::object();
    link["base"] = saved.link->base;
    link["id"] = saved.link->id;
    link["name"] = saved.link->name;
    link["key"] = *key;
  }
  Json folders = Json::array();
  for (const auto& grant : saved.rules.folders) {
    Json one = Json::object();
    one["root"] = path_text(grant.root);
    one["level"] = std::string(desk::level_name(grant.level));
    folders.push_back(std::move(one));
  }
  Json never = Json::array();
  for (const auto& path : saved.rules.never) never.push_back(path_text(path));
  Json always = Json::array();
  for (const auto& answer : saved.rules.always) {
    Json one = Json::object();
    one["root"] = path_text(answer.root);
    one["kind"] = std::string(desk::action_kind_name(answer.kind));
    one["command"] = answer.command ? Json(*answer.command) : Json(nullptr);
    always.push_back(std::move(one));
  }
  Json rules = Json::object();
  rules["folders"] = std::move(folders);
  rules["whole"] = level_json(saved.rules.whole);
  rules["never"] = std::move(never);
  rules["skip"] = saved.rules.skip;
  rules["always"] = std::move(always);
  Json top = Json::object();
  top["link"] = std::move(link);
  top["rules"] = std::move(rules);
  top["chosen"] = saved.chosen;
  try {
    // Strict: a path whose bytes are not UTF-8 can't be written as JSON text.
    return top.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    std::string why = error.what();
    if (const auto tag = why.find("] "); why.starts_with("[json.exception") && tag != why.npos)
      why.erase(0, tag + 2);
    return std::unexpected(QString::fromStdString(why));
  }
}

std::expected<void, QString> save_computer_json(desk::LockedDesk& desk, const QString& identifier,
                                                const KeySeal& seal) {
  // One save at a time: two at once would share computer.json.new (one removing what the other
  // is writing). The Desk is copied inside, so the save that renames last wrote the newest record.
  static std::mutex one_at_a_time;
  std::lock_guard saving(one_at_a_time);
  std::optional<desk::Saved> saved;
  {
    auto guard = desk.lock();
    if (!guard) return std::unexpected(guard.error());
    saved = (*guard)->saved;
  }
  // Turned into text outside the lock: the copy is what the Desk held when this save looked.
  auto text = computer_json_text(*saved, seal);
  if (!text) return std::unexpected(text.error());

  auto path = computer_json_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(QString::fromStdString(ec.message()));

  const fs::path temporary = fs::path(*path) += ".new";
  ::unlink(temporary.c_str());  // a leftover of an interrupted save; failing here is fine
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(messages::cannot_save(system_text(errno)));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(messages::cannot_save(system_text(error)));
    }
    rest.remove_prefix(std::size_t(n));
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(messages::cannot_save(system_text(error)));
  }
  if (::close(fd) != 0) return std::unexpected(messages::cannot_save(system_text(errno)));
  if (::rename(temporary.c_str(), path->c_str()) != 0)
    return std::unexpected(messages::cannot_save(system_text(errno)));
  // The rename itself reaches the disk with the folder's entry.
  if (const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

LoadedRecord read_computer_json(const fs::path& path, const KeySeal& seal) {
  // Only a regular file is read: a folder can't be, and a named pipe would hold the read forever.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(bytes)) return {};
  auto saved = parse_saved(bytes);
  if (!saved)
    return {std::nullopt,
            messages::computer_json_unreadable(QString::fromStdString(saved.error()))};
  if (saved->link) {
    auto key = seal.open(saved->link->key);
    if (!key) return {std::nullopt, messages::computer_json_unreadable(key.error())};
    saved->link->key = std::move(*key);
  }
  return {std::move(*saved), {}};
}

QCoro::Task<bool> load_computer_json(desk::Station station, QString identifier,
                                     std::shared_ptr<const KeySeal> seal,
                                     QPointer<QThreadPool> pool, maps::LineSink diagnostics) {
  const auto path = computer_json_path(identifier);
  if (!path || pool.isNull()) co_return false;
  const fs::path file = *path;
  auto work = [file, seal] { return read_computer_json(file, *seal); };
  auto reading = QtConcurrent::run(pool.data(), work);
  LoadedRecord loaded = co_await reading;
  if (!loaded.message.isEmpty()) diagnostics(loaded.message);
  if (!loaded.saved) co_return false;
  auto guard = station.desk->lock();
  if (!guard) co_return false;
  (*guard)->saved = std::move(*loaded.saved);
  co_return (*guard)->saved.link.has_value();
}

}  // namespace vellora::link
