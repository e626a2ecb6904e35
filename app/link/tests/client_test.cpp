/*
 * Runs the desk client against small servers on the loopback address and checks what it sends,
 * what it hands back and when it gives up. A server object opens its port in its constructor,
 * tells its address through base() and cleans up in its destructor; tests declare it before the
 * client, so the client goes first at the end of the scope. Requests go through the send helper,
 * which waits for the client's coroutine. The last tests need no server: they check how the
 * workspace address, the device name and the message for an unreachable workspace are made.
 */
#include "link/client.hpp"
#include "link/messages.hpp"

#include "core/hosts.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QHostInfo>
#include <QWebEnginePage>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vellora::link::ClientLimits;
using vellora::link::DeskClient;
using vellora::link::WorkspaceReply;

// A workspace on 127.0.0.1 that answers by path; it stops with the test.
class TestWorkspace {
 public:
  TestWorkspace() {
    // Sends the request back as JSON, so a test can check from the reply what really went over the
    // wire. The remote port is included because it tells one connection from another.
    m_server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      const nlohmann::json seen = {{"agent", req.get_header_value("User-Agent")},
                                   {"auth", req.get_header_value("Authorization")},
                                   {"type", req.get_header_value("Content-Type")},
                                   {"offered", req.has_header("Accept-Encoding")},
                                   {"port", req.remote_port},
                                   {"body", req.body}};
      res.set_content(seen.dump(), "application/json");
    });
    // The location is a bare path, which lets the test see that it comes back as sent and isn't
    // resolved against the workspace's address.
    m_server.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
    m_server.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++m_elsewhere;
      res.set_content("{}", "application/json");
    });
    // The target is the text of the request line before decoding; the decoded path would hide
    // whether the client had changed an escape.
    m_server.Post(R"(/calls/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(nlohmann::json{{"target", req.target}}.dump(), "application/json");
    });
    m_server.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>down</html>", "text/html");
    });
    m_server.Post("/never", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m_mutex);
      // The condition covers a stop that comes before this wait begins as well as a wake-up
      // without cause: the handler leaves only once m_stopping is set.
      m_release.wait(lock, [this] { return m_stopping; });
      res.status = 204;
    });
    // Answers after a while, as a workspace holds a long poll, with what it was sent.
    const auto held = [](const httplib::Request& req, httplib::Response& res) {
      // Longer than the 300 ms connect limit of the test that uses it and far shorter than that
      // test's 60 s request limit, so only a wrongly applied connect limit could end the request.
      std::this_thread::sleep_for(1200ms);
      const nlohmann::json seen = {{"method", req.method},
                                   {"auth", req.get_header_value("Authorization")},
                                   {"body", req.body}};
      res.set_content(seen.dump(), "application/json");
    };
    m_server.Get("/held", held);
    m_server.Post("/held", held);
    m_server.Delete("/held", held);
    // Binding happens here and not on the thread, so m_port is known before anyone can call
    // base().
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~TestWorkspace() {
    {
      // Handlers held at /never have to be let go before the server stops, or the join would wait
      // for them for good. Setting the flag under the mutex keeps a handler from missing the
      // notice between its check and its sleep.
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_release.notify_all();
    m_server.stop();
    m_thread.join();
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
  int elsewhere() const { return m_elsewhere; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  // Counted on the server's threads and read on the test's thread, hence atomic.
  std::atomic<int> m_elsewhere = 0;
  std::mutex m_mutex;
  std::condition_variable m_release;
  bool m_stopping = false;
};

WorkspaceReply send(DeskClient& client, const char* method, const QString& address,
                    std::optional<nlohmann::json> body = std::nullopt) {
  // The task stays in a local variable while waitFor runs an event loop until it is done, so the
  // client's network work goes on during the wait. Without a body the request goes out with none.
  auto sending = client.send(method, address, QStringLiteral("the-device-key"), std::move(body));
  return QCoro::waitFor(sending);
}

TEST(DeskClient, SendsUserAgentBearerAndJsonAndHandsRedirectsBackUnfollowed) {
  TestWorkspace workspace;
  // The result holds a pointer to the client, which is why the calls below dereference twice.
  auto client = vellora::link::desk_client();
  ASSERT_TRUE(client);
  const WorkspaceReply echo =
      send(**client, "POST", workspace.base() + "/echo", nlohmann::json{{"what", "ü line"}});
  ASSERT_TRUE(echo.ok()) << echo.error.toStdString();
  const auto seen = nlohmann::json::parse(echo.body.toStdString());
  EXPECT_EQ(seen["agent"], "CorvaneDesktop/0.2.1");
  EXPECT_EQ(seen["auth"], "Bearer the-device-key");
  EXPECT_EQ(seen["type"], "application/json");
  EXPECT_EQ(seen["body"], "{\"what\":\"ü line\"}");
  // Answers come uncompressed: a small JSON answer costs more to unpack than to send.
  EXPECT_EQ(seen["offered"], false);

  // The connection stays open for the client's next request.
  const WorkspaceReply again = send(**client, "POST", workspace.base() + "/echo");
  ASSERT_TRUE(again.ok()) << again.error.toStdString();
  const auto seen_again = nlohmann::json::parse(again.body.toStdString());
  // The same source port on the workspace's side shows that both requests used one connection. The
  // second had no body, so it carries no content type.
  EXPECT_EQ(seen_again["port"], seen["port"]);
  EXPECT_EQ(seen_again["type"], "");

  const WorkspaceReply moved = send(**client, "POST", workspace.base() + "/moved");
  EXPECT_TRUE(moved.answered());
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, "/elsewhere");
  EXPECT_EQ(workspace.elsewhere(), 0);

  // A body that is not JSON comes back as it is, with its status; reading it is the caller's.
  const WorkspaceReply text = send(**client, "GET", workspace.base() + "/text");
  // Having an answer doesn't depend on its status: it holds for the 302 above and the 500 here,
  // and fails below, where the address can't be used at all.
  EXPECT_TRUE(text.answered());
  EXPECT_EQ(text.status, 500);
  EXPECT_EQ(text.body, "<html>down</html>");

  const WorkspaceReply bad = send(**client, "GET", QStringLiteral("not an address"));
  EXPECT_FALSE(bad.answered());
}

// The address reaches the workspace as it was written: escapes are neither undone nor redone.
TEST(DeskClient, SendsTheAddressAsWritten) {
  TestWorkspace workspace;
  DeskClient client;
  // Each escape would show a change in its own way. Undone, %2E%2E becomes a step up, %2F adds a
  // path segment and %23 starts a fragment, leaving /calls/a. Encoding a second time would turn %
  // into %25. Only the raw é has to be encoded, as its UTF-8 bytes C3 A9.
  const struct {
    QString path;
    std::string target;
  } cases[] = {
      {"/calls/%2E%2E", "/calls/%2E%2E"}, {"/calls/..%2Fme", "/calls/..%2Fme"},
      {"/calls/a%23b", "/calls/a%23b"},   {"/calls/%7E", "/calls/%7E"},
      {"/calls/%C3%A9", "/calls/%C3%A9"}, {QString::fromUtf8("/calls/é"), "/calls/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const WorkspaceReply reply = send(client, "POST", workspace.base() + c.path);
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString() << " " << reply.status;
    EXPECT_EQ(nlohmann::json::parse(reply.body.toStdString())["target"], c.target);
  }
}

// A listening socket on 127.0.0.1 at a free port; `address` is where it listens.
int listen_on_loopback(int backlog, sockaddr_in& address) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the system for a free one; getsockname below then writes the
  // chosen port back into the caller's address.
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, backlog);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The caller owns the descriptor and has to close it.
  return listener;
}

// A socket that listens but never accepts, its backlog filled, so new connections never complete.
class FullBacklog {
 public:
  FullBacklog() {
    sockaddr_in address{};
    m_listener = listen_on_loopback(0, address);
    m_port = ntohs(address.sin_port);
    // These connections are never accepted, so the first of them use up the queue and the rest
    // stay pending. They are non-blocking because a blocking connect would hang right here as soon
    // as the queue is full.
    for (int i = 0; i < 8; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      m_fillers.push_back(filler);
    }
  }
  ~FullBacklog() {
    for (const int fd : m_fillers) ::close(fd);
    ::close(m_listener);
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

 private:
  int m_listener = -1;
  int m_port = 0;
  std::vector<int> m_fillers;
};

TEST(DeskClient, GivesUpAtTheConnectLimitAndAtTheRequestLimit) {
  {
    FullBacklog unanswered;
    // The first limit is for the whole request, the second for connecting. The one not under test
    // is 60 s, so only the other can run out, and its 700 ms appear in the message as 0.7 seconds.
    DeskClient client(ClientLimits{60s, 700ms});
    const WorkspaceReply reply = send(client, "POST", unanswered.base() + "/api/computer/next");
    EXPECT_FALSE(reply.answered());
    EXPECT_EQ(reply.error, vellora::link::messages::connect_limit(QStringLiteral("0.7")));
  }
  {
    TestWorkspace workspace;
    // The limits are swapped here: connecting succeeds at once, and /never then holds the answer
    // until the workspace is destroyed.
    DeskClient client(ClientLimits{700ms, 60s});
    const WorkspaceReply reply = send(client, "POST", workspace.base() + "/never");
    EXPECT_FALSE(reply.answered());
    EXPECT_EQ(reply.error, vellora::link::messages::request_limit(QStringLiteral("0.7")));
  }
}

// The connect limit bounds reaching the workspace only: an answer held past it still arrives,
// whether or not the request has a body.
TEST(DeskClient, AnAnswerHeldPastTheConnectLimitArrives) {
  struct Case {
    const char* method;
    std::optional<nlohmann::json> body;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"POST", std::nullopt, ""},
      {"GET", std::nullopt, ""},
      {"DELETE", std::nullopt, ""},
      {"POST", nlohmann::json{{"ok", true}}, "{\"ok\":true}"},
  };
  TestWorkspace workspace;
  // The answer takes 1200 ms, four times the connect limit, so a limit that kept running after the
  // connection stood would end each of these requests.
  DeskClient client(ClientLimits{60s, 300ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.sent);
    const WorkspaceReply reply = send(client, c.method, workspace.base() + "/held", c.body);
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString();
    const auto seen = nlohmann::json::parse(reply.body.toStdString());
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["auth"], "Bearer the-device-key");
    EXPECT_EQ(seen["body"], c.sent);
  }
}

// Answers one connection with a status line, headers promising more body than it sends, and part
// of the body, then drops the connection.
class CutAnswer {
 public:
  CutAnswer() {
    sockaddr_in address{};
    m_listener = listen_on_loopback(4, address);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      const int peer = ::accept(m_listener, nullptr, nullptr);
      // Accept fails when the destructor shuts the listener down before a client has come; the
      // thread then just ends.
      if (peer < 0) return;
      // The request is read before answering because closing a socket with unread data can reset
      // the connection, and the client might then lose the part of the answer this test is about.
      char request[4096];
      (void)::recv(peer, request, sizeof request, 0);
      // The header promises 100 bytes and the body has 9, so 91 are missing when the connection
      // closes. The send flag keeps a client that has already gone from raising a signal that
      // would end the process.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
          "{\"call\": ";
      (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~CutAnswer() {
    ::shutdown(m_listener, SHUT_RDWR);
    // Shutting the listener down wakes a thread still waiting in accept, so the join can finish.
    // The descriptor is closed only afterwards, when the thread can no longer be using it.
    m_thread.join();
    ::close(m_listener);
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

 private:
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST(DeskClient, AnAnswerCutOffByADroppedConnectionIsAFailure) {
  CutAnswer server;
  DeskClient client(ClientLimits{60s, 60s});
  const WorkspaceReply reply = send(client, "POST", server.base() + "/api/computer/next");
  // Status 200 and some of the body did arrive, but an incomplete answer must not count as one.
  EXPECT_FALSE(reply.answered()) << reply.status << " " << reply.body.toStdString();
  EXPECT_FALSE(reply.ok());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

// The peak resident memory of this process since the last reset, and a reset.
long peak_kib() {
  // VmHWM is the kernel's high-water mark of resident memory, in KiB. The number starts after the
  // six characters of the label, and stol skips the blanks before it; -1 means the line wasn't
  // found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long resident_kib_after_reset() {
  // Writing 5 here sets the peak back to the present resident size, so the value read next is the
  // memory in use now. The temporary stream closes at the end of the statement, which gets the
  // write out before the peak is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_kib();
}

// Answers of `size` bytes made as they are sent (the server never holds them), with their length
// announced or in chunks.
class BigAnswers {
 public:
  explicit BigAnswers(std::size_t size) {
    // One 64 KiB piece serves all requests; the handlers share its ownership, so it lives as long
    // as they may send from it.
    const auto piece = std::make_shared<std::string>(64 * 1024, ' ');
    m_server.Post("/announced", [size, piece](const httplib::Request&, httplib::Response& res) {
      // Called again and again with the offset reached so far. For 50,000,000 bytes that is 762
      // whole pieces and a last one of 61,568, which is why the length is cut to what remains.
      res.set_content_provider(
          size, "application/json",
          [size, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            sink.write(piece->data(), std::min(piece->size(), size - offset));
            return true;
          });
    });
    m_server.Post("/chunked", [size, piece](const httplib::Request&, httplib::Response& res) {
      // The count belongs to one request and is shared with the provider, which still runs after
      // this handler has returned.
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(
          "application/json", [size, piece, sent](std::size_t, httplib::DataSink& sink) {
            const std::size_t n = std::min(piece->size(), size - *sent);
            // A chunked answer has no length, so its end must be told with done(); otherwise the
            // client would go on waiting for more.
            if (n == 0) {
              sink.done();
              return true;
            }
            *sent += n;
            return sink.write(piece->data(), n);
          });
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~BigAnswers() {
    m_server.stop();
    m_thread.join();
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// A readable 50 MB answer is refused before it is held whole, and reads as an answer without a
// body: the bytes held stay within the bound, far below the answer.
TEST(DeskClient, AnAnswerPastTheBoundIsRefusedBeforeItIsHeldWhole) {
  constexpr std::size_t answer = 50 * 1000 * 1000;
  // Keeps the answer at more than twice the bound, so that holding it whole would stand out
  // clearly from holding only what is allowed.
  static_assert(vellora::link::largest_answer < answer / 2);
  BigAnswers server(answer);
  DeskClient client;
  for (const char* path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    // The peak is reset for each path; otherwise the first answer's peak could hide what the
    // second one takes.
    const long before = resident_kib_after_reset();
    const WorkspaceReply reply = send(client, "POST", server.base() + path);
    const long grown_kib = peak_kib() - before;
    // A refusal isn't a failed request: the status is kept, the body is empty and refused says
    // why.
    EXPECT_TRUE(reply.answered()) << reply.error.toStdString();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_EQ(reply.refused,
              vellora::link::messages::answer_too_large(qint64(vellora::link::largest_answer)));
    // AddressSanitizer keeps freed blocks in quarantine, so the peak says nothing there.
    if (!under_address_sanitizer) {
      // The 8 MiB on top leave room for other memory, since the server runs in this same process
      // and is measured along with the client.
      EXPECT_LT(grown_kib * 1024, long(vellora::link::largest_answer + 8 * 1024 * 1024));
    }
  }
}

// The bound itself is an answer that is taken whole; one byte more is not.
TEST(DeskClient, AnAnswerAtTheBoundIsTaken) {
  constexpr std::size_t bound = 300 * 1024;
  // With the bound at 307,200 bytes, the second round sends 307,201. Both rounds are ok(); only
  // the empty body and the text in refused tell the larger one apart.
  for (const std::size_t size : {bound, bound + 1}) {
    BigAnswers server(size);
    DeskClient client(ClientLimits{60s, 60s, bound});
    for (const char* path : {"/announced", "/chunked"}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(size));
      const WorkspaceReply reply = send(client, "POST", server.base() + path);
      ASSERT_TRUE(reply.ok()) << reply.error.toStdString();
      EXPECT_EQ(std::size_t(reply.body.size()), size == bound ? bound : 0);
      EXPECT_EQ(reply.refused.isEmpty(), size == bound);
    }
  }
}

TEST(WorkspaceBase, FromTheWindowAddress) {
  const QString live = QString(vellora::hosts::live);
  const QString demo = QString(vellora::hosts::demo);
  const QString first = QString::fromLatin1(vellora::link::messages::open_workspace_first);
  // The second column is the base, or the error's text where the address is turned down. A known
  // host needs https and an exact name, so the one with x. in front fails. The loopback names are
  // taken with http, and localhost with https is not. A scheme's usual port is dropped (443, 80)
  // and other ports stay, as with 8443.
  const struct {
    QString address;
    QString base;
  } cases[] = {
      {"https://" + live + "/tickets/12?tab=log#x", "https://" + live},
      {"https://" + live + ":443/x", "https://" + live},
      {"https://" + live + ":8443/x", "https://" + live + ":8443"},
      {"https://" + demo + "/try", "https://" + demo},
      {"https://" + QString(vellora::hosts::solutions) + "/",
       "https://" + QString(vellora::hosts::solutions)},
      {"http://localhost:8792/app/page", "http://localhost:8792"},
      {"http://127.0.0.1/x", "http://127.0.0.1"},
      {"http://localhost:80/", "http://localhost"},
      {"https://localhost/", first},
      {"http://" + live + "/", first},
      {"https://evil.example.org/", first},
      {"https://x." + live + "/", first},
      {"vellora://app/index.html", first},
      {"about:blank", first},
      {"", first},
  };
  for (const auto& c : cases) {
    const auto base = vellora::link::workspace_base(QUrl(c.address));
    EXPECT_EQ(base ? *base : base.error(), c.base) << c.address.toStdString();
  }
  // A bare nullptr doesn't say which overload is meant; the cast picks the one for a page. No page
  // gives no base.
  EXPECT_FALSE(vellora::link::workspace_base(static_cast<const QWebEnginePage*>(nullptr)));
}

TEST(DeviceName, ComputerNameElseTheHostName) {
  qputenv("COMPUTERNAME", "DESK-7");
  EXPECT_EQ(vellora::link::device_name(), QStringLiteral("DESK-7"));
  // A variable that is set but empty counts as missing. The variable belongs to the whole process,
  // so it is removed before the last check and doesn't reach later tests.
  qputenv("COMPUTERNAME", "");
  EXPECT_EQ(vellora::link::device_name(), QHostInfo::localHostName());
  qunsetenv("COMPUTERNAME");
  EXPECT_EQ(vellora::link::device_name(), QHostInfo::localHostName());

  // The cause goes only into the line handed to the callback; the returned text for the person
  // leaves it out and says what to check.
  QStringList lines;
  EXPECT_EQ(vellora::link::unreachable_message(QStringLiteral("Connection refused"),
                                               [&lines](const QString& l) { lines << l; }),
            QStringLiteral("VELLORA can't be reached. Check this computer's internet connection."));
  EXPECT_EQ(lines, QStringList{QStringLiteral("Ledra can't be reached: Connection refused")});
}

}  // namespace
