#include "link/client.hpp"

#include "build_settings.hpp"
#include "core/hosts.hpp"
#include "core/one_shot.hpp"
#include "link/messages.hpp"

#include <curl/curl.h>

#include <QHostInfo>
#include <QWebEnginePage>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vellora::link {

// A client's own connections: kept open between its requests, closed when the client and its
// last request are gone. Used on the link's thread only.
struct ConnectionPool {
  CURLSH* share = nullptr;
};

namespace {

QString seconds_text(std::chrono::milliseconds limit) {
  return QString::number(double(limit.count()) / 1000.0);
}

// curl reads 0 as "no limit"; a limit that is already spent still ends the transfer.
long limit_ms(std::chrono::milliseconds limit) {
  return long(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
}

bool starts_with_word(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = line[i];
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

using Pool = ConnectionPool;
using PoolRef = std::shared_ptr<Pool>;

void retire(Pool* pool);

// One request from its start on the link's thread until its answer goes back to the awaiting
// task.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method;
  std::optional<nlohmann::json> json;
  std::string payload;
  std::string bearer;
  ClientLimits limits;
  char error[CURL_ERROR_SIZE] = {};
  bool connected = false;  // a connection was made (or reused) and the request went out
  bool too_large = false;
  QByteArray body;
  QByteArray location;
  core::OneShotSender<WorkspaceReply> answer;
  PoolRef pool;  // released after the handle, which uses it

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    // Each answer of the exchange (an interim 100 included) starts with its status line.
    if (line.starts_with("HTTP/")) {
      t->location.clear();
    } else if (starts_with_word(line, "location:")) {
      const std::string_view value = trimmed(line.substr(9));
      t->location = QByteArray(value.data(), qsizetype(value.size()));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    const std::size_t bound = t->limits.answer;
    if (t->body.isEmpty()) {
      curl_off_t announced = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && std::size_t(announced) > bound) {
        t->too_large = true;
        return 0;
      }
      if (announced > 0) t->body.reserve(qsizetype(announced));
    }
    const std::size_t needed = std::size_t(t->body.size()) + length;
    if (needed > bound) {
      t->too_large = true;
      return 0;
    }
    // Grown by hand so the buffer never passes the bound, whatever Qt's own growth would give.
    if (needed > std::size_t(t->body.capacity()))
      t->body.reserve(
          qsizetype(std::min(bound, std::max(needed, 2 * std::size_t(t->body.capacity())))));
    t->body.append(data, qsizetype(length));
    return length;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // Sets the transfer up; false when curl can't take it (the reason is in `error`).
  bool prepare() {
    easy = curl_easy_init();
    if (easy == nullptr) {
      std::strncpy(error, "out of memory", sizeof error - 1);
      return false;
    }
    if (json) {
      payload = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      json.reset();
    }
    const std::string agent = user_agent().toStdString();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, error);
    if (pool && pool->share) set(CURLOPT_SHARE, pool->share);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, limit_ms(std::min(limits.connect, limits.request)));
    set(CURLOPT_TIMEOUT_MS, limit_ms(limits.request));
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);

    headers = curl_slist_append(headers, bearer.c_str());
    // No interim 100 is waited for before a large result goes out, and a post without a body
    // names no form type.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(
        headers, payload.empty() ? "Content-Type:" : "Content-Type: application/json");
    set(CURLOPT_HTTPHEADER, headers);

    if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || !payload.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
        set(CURLOPT_POSTFIELDS, payload.data());
      }
    }
    if (!ok) std::strncpy(error, "the request can't be set up", sizeof error - 1);
    return ok;
  }

  WorkspaceReply finish(CURLcode code) {
    WorkspaceReply out;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (too_large) {
      // Read as an answer that can't be read: its status, and no body.
      out.status = int(status);
      out.refused = messages::answer_too_large(qint64(limits.answer));
    } else if (code == CURLE_OK) {
      out.status = int(status);
      out.body = std::move(body);
      out.location = std::move(location);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      out.error = !connected && limits.connect < limits.request
                      ? messages::connect_limit(seconds_text(limits.connect))
                      : messages::request_limit(seconds_text(limits.request));
    } else {
      out.error = QString::fromUtf8(error[0] != '\0' ? error : curl_easy_strerror(code));
    }
    return out;
  }
};

// The link's own thread: one curl multi handle drives every request of every client, so
// connections stay open between the long poll and the posts and nothing of the network runs on
// the window's thread.
class LinkThread {
 public:
  LinkThread() {
    m_global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (m_global != CURLE_OK) return;
    m_multi = curl_multi_init();
    if (m_multi == nullptr) return;
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, 16L);
    m_thread = std::thread([this] { run(); });
  }
  ~LinkThread() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    curl_multi_wakeup(m_multi);
    m_thread.join();
    curl_multi_cleanup(m_multi);
  }
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  // Why no request can be made, or nothing.
  std::optional<QString> broken() const {
    if (m_global != CURLE_OK) return QString::fromUtf8(curl_easy_strerror(m_global));
    if (m_multi == nullptr) return QStringLiteral("the connection handler can't be made");
    return std::nullopt;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(m_mutex);
      m_waiting.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi);
  }

  // A pool nobody uses any more; its connections are closed on the link's thread.
  void retire(Pool* pool) {
    if (std::this_thread::get_id() == m_thread.get_id()) {
      close(pool);
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      m_retired.push_back(pool);
    }
    curl_multi_wakeup(m_multi);
  }

  static void close(Pool* pool) {
    if (pool->share != nullptr) curl_share_cleanup(pool->share);
    delete pool;
  }

 private:
  void run() {
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> arrived;
      std::vector<Pool*> retired;
      {
        std::lock_guard lock(m_mutex);
        if (m_stopping) break;
        arrived.swap(m_waiting);
        retired.swap(m_retired);
      }
      for (Pool* pool : retired) close(pool);
      for (auto& t : arrived) {
        if (!t->prepare() || curl_multi_add_handle(m_multi, t->easy) != CURLM_OK) {
          WorkspaceReply failed;
          failed.error =
              QString::fromUtf8(t->error[0] != '\0' ? t->error : "the request can't be started");
          t->answer.send(std::move(failed));
          continue;
        }
        CURL* easy = t->easy;
        running.emplace(easy, std::move(t));
      }
      int active = 0;
      curl_multi_perform(m_multi, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto found = running.find(message->easy_handle);
        if (found == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(found->second);
        running.erase(found);
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(m_multi, t->easy);
        WorkspaceReply reply = t->finish(code);
        t->answer.send(std::move(reply));
      }
      curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
    }
    // The process is ending: what still waits is left unanswered and never woken, since the
    // threads that await it are going too.
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(m_multi, easy);
      new core::OneShotSender<WorkspaceReply>(std::move(t->answer));
    }
    std::lock_guard lock(m_mutex);
    for (auto& t : m_waiting) new core::OneShotSender<WorkspaceReply>(std::move(t->answer));
  }

  CURLcode m_global = CURLE_FAILED_INIT;
  CURLM* m_multi = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;
  std::deque<std::unique_ptr<Transfer>> m_waiting;
  std::vector<Pool*> m_retired;
  bool m_stopping = false;
};

LinkThread& link_thread() {
  static LinkThread thread;
  return thread;
}

void retire(Pool* pool) {
  link_thread().retire(pool);
}

PoolRef make_pool() {
  auto* pool = new Pool;
  pool->share = curl_share_init();
  if (pool->share != nullptr &&
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(pool->share);
    pool->share = nullptr;
  }
  return PoolRef(pool, [](Pool* p) { retire(p); });
}

}  // namespace

DeskClient::DeskClient(ClientLimits limits) : m_limits(limits), m_pool(make_pool()) {}

DeskClient::~DeskClient() = default;

QString user_agent() {
  return QString::fromLatin1(messages::user_agent_product) + QString::fromLatin1(build::version);
}

std::expected<std::shared_ptr<DeskClient>, QString> desk_client(ClientLimits limits) {
  if (auto broken = link_thread().broken()) return std::unexpected(*broken);
  return std::make_shared<DeskClient>(limits);
}

QCoro::Task<WorkspaceReply> DeskClient::send(QByteArray method, QString address, QString key,
                                             std::optional<nlohmann::json> body) {
  const QUrl url(address, QUrl::StrictMode);
  const bool secure = url.scheme() == QLatin1String("https");
  WorkspaceReply out;
  if (!url.isValid() || (!secure && url.scheme() != QLatin1String("http")) ||
      url.host().isEmpty()) {
    out.error = QStringLiteral("invalid address: ") + address;
    co_return out;
  }
  if (auto broken = link_thread().broken()) {
    out.error = *broken;
    co_return out;
  }
  auto transfer = std::make_unique<Transfer>();
  // The address goes out as the caller wrote it: read back through QUrl, an escaped dot
  // ("%2E") would become a path step that curl then resolves. Only an address that is not plain
  // ASCII is escaped first.
  const QByteArray written = address.toUtf8();
  const bool plain =
      std::all_of(written.begin(), written.end(), [](char c) { return c > ' ' && c < 0x7f; });
  transfer->url = (plain ? written : url.toEncoded()).toStdString();
  transfer->method = method.toStdString();
  transfer->json = std::move(body);
  transfer->bearer = "Authorization: Bearer " + key.toStdString();
  transfer->limits = m_limits;
  transfer->pool = m_pool;
  auto [sender, answer] = core::one_shot<WorkspaceReply>();
  transfer->answer = std::move(sender);
  link_thread().submit(std::move(transfer));
  std::optional<WorkspaceReply> reply = co_await answer;
  if (!reply) {
    out.error = QStringLiteral("the request was dropped");
    co_return out;
  }
  co_return std::move(*reply);
}

std::expected<QString, QString> workspace_base(const QUrl& address) {
  const QString scheme = address.scheme();
  const QString host = address.host();
  bool known = false;
  if (scheme == QLatin1String("https")) {
    for (const auto builtin : hosts::builtin) known = known || host == builtin;
  } else if (scheme == QLatin1String("http")) {
    known = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
  }
  if (!known || !address.isValid())
    return std::unexpected(QString::fromLatin1(messages::open_workspace_first));
  QString base = scheme + QStringLiteral("://") + host;
  const int port = address.port();
  const int default_port = scheme == QLatin1String("https") ? 443 : 80;
  if (port != -1 && port != default_port) base += QLatin1Char(':') + QString::number(port);
  return base;
}

std::expected<QString, QString> workspace_base(const QWebEnginePage* page) {
  if (page == nullptr) return std::unexpected(QString::fromLatin1(messages::no_window_address));
  return workspace_base(page->url());
}

QString unreachable_message(const QString& error, const maps::LineSink& diagnostics) {
  diagnostics(messages::unreachable_line(error));
  return QString::fromLatin1(messages::unreachable);
}

QString device_name() {
  const QString named = qEnvironmentVariable("COMPUTERNAME");
  if (!named.isEmpty()) return named;
  const QString host = QHostInfo::localHostName();
  if (!host.isEmpty()) return host;
  return QString::fromLatin1(messages::this_computer);
}

}  // namespace vellora::link
