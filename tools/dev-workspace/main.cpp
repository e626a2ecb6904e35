// dev-workspace: a local stand-in for the Ledra workspace on http://localhost:8792, for the run
// command and the tests. It serves one workspace page, the ticket feed /api/ledra/tickets, and
// development routes to add a ticket and to make the feed answer 401.
#include "workspace_page.hpp"

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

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
      std::fprintf(stderr, "usage: dev-workspace [--port N]\n");
      return 2;
    }
  }

  Feed feed;
  feed.add(
      {{"customer", "Tallowbrook Instruments"}, {"status", "Waiting for parts"}, {"sample", 1}});
  feed.add({{"customer", "Northwind Tools"}, {"status", "Open"}, {"sample", 1}});

  httplib::Server server;
  server.Get("/api/ledra/tickets", [&](const httplib::Request&, httplib::Response& res) {
    if (feed.signed_out) {
      res.status = 401;
      res.set_content(R"({"error":"signed out"})", "application/json");
      return;
    }
    std::lock_guard lock(feed.mutex);
    res.set_content(nlohmann::json{{"tickets", feed.tickets}}.dump(), "application/json");
  });
  // Development only: add a ticket (JSON body with any ticket fields, or nothing for a sample).
  server.Post("/dev/tickets", [&](const httplib::Request& req, httplib::Response& res) {
    const auto fields = nlohmann::json::parse(req.body, nullptr, false);
    if (!req.body.empty() && (fields.is_discarded() || !fields.is_object())) {
      res.status = 400;
      res.set_content(R"({"error":"expected a JSON object of ticket fields"})", "application/json");
      return;
    }
    res.set_content(feed.add(req.body.empty() ? nlohmann::json::object() : fields).dump(),
                    "application/json");
  });
  // Development only: /dev/signed-out?on=1 makes the feed answer 401, on=0 signs back in.
  server.Post("/dev/signed-out", [&](const httplib::Request& req, httplib::Response& res) {
    feed.signed_out = req.get_param_value("on") != "0";
    res.set_content(nlohmann::json{{"signed_out", feed.signed_out.load()}}.dump(),
                    "application/json");
  });
  server.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"not here yet"})", "application/json");
  });
  server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(workspace_page, "text/html; charset=utf-8");
  });

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "dev-workspace: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("Development workspace on http://localhost:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
