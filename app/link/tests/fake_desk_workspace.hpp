// A scripted workspace for the link's tests: the computer API on 127.0.0.1 at a free port, served
// from a background thread. Each test queues calls, sets the company limits, scripts failing
// answers and reads back what the link sent. It speaks the routes a real workspace serves, so a
// test can be pointed at another workspace by its base address alone.
#pragma once

#include <httplib.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellora::link::test {

// Runs the event loop until `done` holds or `timeout_ms` passes; whether it held.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

class FakeDeskWorkspace {
 public:
  struct Seen {
    std::string method;
    std::string path;    // with the query
    std::string target;  // the request target as sent, before any decoding
    std::string bearer;
    std::string body;
  };
  // One scripted answer of the long poll.
  struct Scripted {
    Scripted(int s, std::string b = {}, std::string l = {})
        : status(s), body(std::move(b)), location(std::move(l)) {}
    int status = 200;
    std::string body;
    std::string location;  // for a redirect
  };

  FakeDeskWorkspace() {
    // Connections left open by the client must not hold the server's end for long.
    m_server.set_keep_alive_timeout(1);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("cannot bind the fake workspace");
    m_server.Get("/api/computer/me", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard lock(m_mutex);
      res.status = m_me_status;
      res.set_content(m_me_body, "application/json");
    });
    m_server.Delete("/api/computer/me",
                    [this](const httplib::Request& req, httplib::Response& res) {
                      note(req);
                      forget(req);
                      res.set_content("{}", "application/json");
                    });
    m_server.Post("/api/computer/next",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    note(req);
                    answer_poll(req, res);
                  });
    m_server.Post(R"(/api/computer/calls/(.+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    note(req);
                    answer_call(req.matches[1], req.body, res);
                  });
    m_server.Post("/api/computer/log", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard lock(m_mutex);
      m_log_lines.push_back(nlohmann::json::parse(req.body, nullptr, false));
      res.set_content("{}", "application/json");
    });
    // A workspace page for a main window, which reports itself loaded.
    m_server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>ws</title><script>fetch('/loaded');</script><p>workspace</p>",
          "text/html");
    });
    m_server.Get("/loaded", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("", "text/plain");
    });
    const auto elsewhere = [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("{\"limits\":{}}", "application/json");
    };
    m_server.Get("/elsewhere", elsewhere);
    m_server.Post("/elsewhere", elsewhere);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ~FakeDeskWorkspace() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // What GET /api/computer/me answers.
  void set_me(int status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_me_status = status;
    m_me_body = std::move(body);
  }
  // The company limits sent with every answer of the long poll; null leaves them out.
  void set_limits(nlohmann::json limits) {
    std::lock_guard lock(m_mutex);
    m_limits = std::move(limits);
  }
  // How long a poll with nothing queued is held.
  void set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(m_mutex);
    m_hold = hold;
  }
  void queue_call(std::string id, nlohmann::json call) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back({std::move(id), std::move(call)});
    }
    m_changed.notify_all();
  }
  // Held polls are answered at once from now on (a test that ends lets its loops finish).
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
  }
  // The next polls answer these, one each, before any queued call.
  void script_polls(std::vector<Scripted> answers) {
    {
      std::lock_guard lock(m_mutex);
      for (auto& a : answers) m_scripted.push_back(std::move(a));
    }
    m_changed.notify_all();
  }
  // The next result posts answer these statuses, one each (then 200).
  void script_results(std::vector<int> statuses) {
    std::lock_guard lock(m_mutex);
    for (int s : statuses) m_result_statuses.push_back(s);
  }
  // The workspace stops wanting the call; the still-wanted checks then answer false.
  void cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_cancelled[id] = true;
  }
  // Long polls with this key are answered 401 (after their hold).
  void refuse_key(const std::string& key) {
    {
      std::lock_guard lock(m_mutex);
      m_refused.insert(key);
    }
  }
  // From now on a DELETE of /api/computer/me forgets its key as the development workspace does:
  // a poll held with that key is answered 401 at once, and only `answer_after` later the DELETE.
  void forget_on_delete(std::chrono::milliseconds answer_after) {
    std::lock_guard lock(m_mutex);
    m_forget_after = answer_after;
  }
  // How many polls were answered 401 so far.
  int refusals() const {
    std::lock_guard lock(m_mutex);
    return m_refusals;
  }
  // A still-wanted check answers 401 instead.
  void refuse_checks(bool refuse) {
    std::lock_guard lock(m_mutex);
    m_refuse_checks = refuse;
  }

  std::vector<nlohmann::json> results(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_results.find(id);
    return found == m_results.end() ? std::vector<nlohmann::json>{} : found->second;
  }
  void clear_seen() {
    std::lock_guard lock(m_mutex);
    m_seen.clear();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  int count(const std::string& method, const std::string& path_start) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const Seen& s : m_seen)
      if (s.method == method && s.path.rfind(path_start, 0) == 0) ++n;
    return n;
  }
  int checks(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const Seen& s : m_seen)
      if (s.method == "POST" && s.path == "/api/computer/calls/" + id && s.body.empty()) ++n;
    return n;
  }
  std::vector<nlohmann::json> log_lines() const {
    std::lock_guard lock(m_mutex);
    return m_log_lines;
  }

  // Waits (running the event loop) for the n-th result of a call; the last result, if any.
  std::optional<nlohmann::json> wait_result(const std::string& id, std::size_t n = 1,
                                            int timeout_ms = 30000) const {
    if (!wait_until([&] { return results(id).size() >= n; }, timeout_ms)) return std::nullopt;
    return results(id).back();
  }

 private:
  // Each request is noted as it arrives, before it is answered.
  void note(const httplib::Request& request) {
    std::string path = request.path;
    if (!request.params.empty()) {
      path += '?';
      bool first = true;
      for (const auto& [key, value] : request.params) {
        if (!first) path += '&';
        path += key + '=' + value;
        first = false;
      }
    }
    std::string bearer;
    const std::string auth = request.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) bearer = auth.substr(7);
    std::lock_guard lock(m_mutex);
    m_seen.push_back({request.method, path, request.target, bearer, request.body});
  }

  void answer_poll(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m_mutex);
    if (!m_scripted.empty()) {
      Scripted s = std::move(m_scripted.front());
      m_scripted.pop_front();
      res.status = s.status;
      if (!s.location.empty()) res.set_header("Location", s.location);
      if (!s.body.empty()) res.set_content(s.body, "application/json");
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string key = auth.size() > 7 ? auth.substr(7) : std::string();
    ++m_held[key];
    m_changed.wait_for(lock, m_hold, [&] {
      return m_stopping || !m_queue.empty() || !m_scripted.empty() ||
             (m_forget_after && m_refused.contains(key));
    });
    --m_held[key];
    if (m_refused.contains(key)) {
      ++m_refusals;
      res.status = 401;
      m_changed.notify_all();
      return;
    }
    nlohmann::json answer = nlohmann::json::object();
    if (!m_limits.is_null()) answer["limits"] = m_limits;
    if (!m_queue.empty()) {
      answer["id"] = m_queue.front().first;
      answer["call"] = m_queue.front().second;
      m_queue.pop_front();
    }
    res.set_content(answer.dump(), "application/json");
  }

  void forget(const httplib::Request& req) {
    std::unique_lock lock(m_mutex);
    if (!m_forget_after) return;
    const std::string auth = req.get_header_value("Authorization");
    const std::string key = auth.size() > 7 ? auth.substr(7) : std::string();
    m_refused.insert(key);
    m_changed.notify_all();
    // The held polls of that key are answered first.
    m_changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return m_stopping || m_held[key] == 0; });
    const std::chrono::milliseconds after = *m_forget_after;
    lock.unlock();
    std::this_thread::sleep_for(after);
  }

  void answer_call(const std::string& id, const std::string& body, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    if (body.empty()) {
      if (m_refuse_checks) {
        res.status = 401;
        return;
      }
      res.set_content(nlohmann::json{{"wanted", !m_cancelled[id]}}.dump(), "application/json");
      return;
    }
    m_results[id].push_back(nlohmann::json::parse(body, nullptr, false));
    if (!m_result_statuses.empty()) {
      res.status = m_result_statuses.front();
      m_result_statuses.pop_front();
    }
    res.set_content("{}", "application/json");
  }

  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  int m_me_status = 200;
  std::string m_me_body =
      R"({"id":"computer-1","name":"Desk at work","limits":{"level":"full","may_skip":true,"whole":false}})";
  nlohmann::json m_limits = {{"level", "full"}, {"may_skip", true}, {"whole", false}};
  std::chrono::milliseconds m_hold{200};
  std::deque<std::pair<std::string, nlohmann::json>> m_queue;
  std::deque<Scripted> m_scripted;
  std::deque<int> m_result_statuses;
  std::map<std::string, bool> m_cancelled;
  bool m_refuse_checks = false;
  std::set<std::string> m_refused;
  std::optional<std::chrono::milliseconds> m_forget_after;
  std::map<std::string, int> m_held;  // polls held now, by key
  int m_refusals = 0;
  std::map<std::string, std::vector<nlohmann::json>> m_results;
  std::vector<Seen> m_seen;
  std::vector<nlohmann::json> m_log_lines;
};

}  // namespace vellora::link::test
