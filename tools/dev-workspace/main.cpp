// dev-workspace: a local stand-in for the Ledra workspace on http://localhost:8792, for the run
// command and the tests. It serves one workspace page (and /framed, the page inside a frame), the
// ticket feed /api/ledra/tickets, development routes to add tickets of every kind, to empty the
// feed, and to make the feed answer 401, and the computer API that a linked computer talks to
// (computer_api.hpp).
#include "computer_api.hpp"
#include "workspace_page.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

// The moment `seconds_ago` before now, in UTC: a date-time, or only its day.
std::string utc_text(long seconds_ago, bool day_only = false) {
  const std::time_t at = std::time(nullptr) - seconds_ago;
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  if (day_only)
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  else
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}
std::string utc_now() {
  return utc_text(0);
}

// Fields of one kind of ticket: fresh (just made), old (made 20 minutes ago), sample (sample data)
// or paperwork (work dated three days back); nothing for an unknown kind.
std::optional<nlohmann::json> kind_fields(const std::string& kind) {
  if (kind.empty() || kind == "fresh") return nlohmann::json::object();
  if (kind == "old") {
    const std::string at = utc_text(20 * 60);
    return nlohmann::json{{"created_at", at}, {"updated_at", at}};
  }
  if (kind == "sample") return nlohmann::json{{"sample", 1}};
  if (kind == "paperwork") return nlohmann::json{{"work_date", utc_text(3 * 86400, true)}};
  return std::nullopt;
}

constexpr char framed_page[] =
    "<!doctype html><title>Framed</title><p>The workspace inside a frame:</p>"
    "<iframe id=\"inner\" src=\"/\" width=\"800\" height=\"400\"></iframe>";

struct Feed {
  std::mutex mutex;
  nlohmann::json tickets = nlohmann::json::array();
  int next_id = 1;
  int next_number = 1040;
  std::atomic<bool> signed_out = false;

  nlohmann::json add(const nlohmann::json& fields) {
    std::lock_guard lock(mutex);
    nlohmann::json ticket{{"id", next_id++},
                          {"number", std::to_string(next_number++)},
                          {"customer", "Acme Instruments"},
                          {"status", "Open"},
                          {"work_date", nullptr},
                          {"created_at", utc_now()},
                          {"updated_at", utc_now()},
                          {"sample", 0}};
    if (fields.is_object())
      for (const auto& [key, value] : fields.items())
        if (key != "id") ticket[key] = value;
    tickets.insert(tickets.begin(), ticket);
    return ticket;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 8792;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: dev-workspace [--port N] (0: any free port)\n");
      return 2;
    }
  }

  Feed feed;
  feed.add(
      {{"customer", "Tallowbrook Instruments"}, {"status", "Waiting for parts"}, {"sample", 1}});
  feed.add({{"customer", "Northwind Tools"}, {"status", "Open"}, {"sample", 1}});

  std::atomic<int> feed_reads{0};
  httplib::Server server;
  // Long polls hold a thread each for up to 20 s; leave plenty for the page and the feed.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  dev_workspace::ComputerApi computer_api;
  computer_api.add_routes(server);
  server.Get("/api/ledra/tickets", [&](const httplib::Request&, httplib::Response& res) {
    ++feed_reads;
    if (feed.signed_out) {
      res.status = 401;
      res.set_content(R"({"error":"signed out"})", "application/json");
      return;
    }
    std::lock_guard lock(feed.mutex);
    res.set_content(nlohmann::json{{"tickets", feed.tickets}}.dump(), "application/json");
  });
  // Development only: add tickets. ?kind=fresh|old|sample|paperwork (fresh when not given),
  // ?count=N (1 when not given, at most 10000), and a JSON body with any ticket fields to set.
  // Answers with the tickets added, newest first.
  server.Post("/dev/tickets", [&](const httplib::Request& req, httplib::Response& res) {
    const auto fields = nlohmann::json::parse(req.body, nullptr, false);
    auto kind = kind_fields(req.get_param_value("kind"));
    const std::string count_text = req.has_param("count") ? req.get_param_value("count") : "1";
    char* end = nullptr;
    const long count = std::strtol(count_text.c_str(), &end, 10);
    if ((!req.body.empty() && (fields.is_discarded() || !fields.is_object())) || !kind ||
        end == count_text.c_str() || *end != '\0' || count < 1 || count > 10000) {
      res.status = 400;
      res.set_content(
          R"({"error":"expected ?kind=fresh|old|sample|paperwork, ?count=1..10000 and a JSON object of ticket fields"})",
          "application/json");
      return;
    }
    if (!req.body.empty())
      for (const auto& [key, value] : fields.items()) (*kind)[key] = value;
    nlohmann::json added = nlohmann::json::array();
    for (long i = 0; i < count; ++i) added.insert(added.begin(), feed.add(*kind));
    res.set_content(added.dump(), "application/json");
  });
  // Development only: the feed becomes empty.
  server.Post("/dev/tickets/clear", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(feed.mutex);
    feed.tickets = nlohmann::json::array();
    res.set_content(R"({"tickets":0})", "application/json");
  });
  // Development only: /dev/signed-out?on=1 makes the feed answer 401, on=0 signs back in.
  server.Post("/dev/signed-out", [&](const httplib::Request& req, httplib::Response& res) {
    feed.signed_out = req.get_param_value("on") != "0";
    res.set_content(nlohmann::json{{"signed_out", feed.signed_out.load()}}.dump(),
                    "application/json");
  });
  // Development only: how often the feed was read, {"reads": N}; a page that reads it is up.
  server.Get("/dev/feed-reads", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"reads", feed_reads.load()}}.dump(), "application/json");
  });
  const auto not_here = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"not here yet"})", "application/json");
  };
  server.Get(R"(/api/.*)", not_here);
  server.Post(R"(/api/.*)", not_here);
  server.Delete(R"(/api/.*)", not_here);
  server.Get("/framed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(framed_page, "text/html; charset=utf-8");
  });
  server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(workspace_page, "text/html; charset=utf-8");
  });

  // Alone on its port: httplib's default SO_REUSEPORT lets a second workspace bind the same port
  // and the kernel then splits the connections between the two, so the program could be talking
  // to either. SO_REUSEADDR alone still allows a restart over connections in TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const int asked = port;
  errno = 0;
  if (port == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) {
    const int why = errno;
    if (why == EADDRINUSE)
      std::fprintf(stderr,
                   "dev-workspace: port %d on 127.0.0.1 is already in use (is another development "
                   "workspace running?)\n",
                   asked);
    else
      std::fprintf(stderr, "dev-workspace: cannot listen on 127.0.0.1:%d: %s\n", asked,
                   why ? std::strerror(why) : "unknown error");
    return 1;
  }
  std::printf("Development workspace on http://localhost:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
