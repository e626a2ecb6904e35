#include "computer_api.hpp"

#include <sodium.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_workspace {

namespace {

using json = nlohmann::json;

// A long poll is held for at most this many seconds, whatever `wait` asks for.
constexpr long longest_wait = 20;

// What a failing answer can be injected on: one endpoint (the still-wanted check and the result
// post share an address but are told apart by their body) or any of them.
constexpr std::string_view fault_targets[] = {"any", "me", "next", "wanted", "result", "log"};

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  }
  return out;
}

bool is_hash(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bearer token of the request's authorization header (the scheme name in any case), or empty.
std::string bearer_token(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  const std::size_t start = header.find_first_not_of(' ', scheme.size());
  return start == std::string::npos ? std::string{} : header.substr(start);
}

// A whole number from a query or body text, or nothing when it is not one.
std::optional<long> whole_number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return std::nullopt;
  return value;
}

void answer_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& text) {
  answer_json(res, json{{"error", text}}, status);
}

struct Computer {
  std::string id;
  std::string name;
  std::string os;
  std::string version;
};

struct CallRecord {
  std::string id;
  json call;
  bool taken = false;
  bool cancelled = false;
  std::optional<json> result;  // the last result posted
  int posts = 0;

  std::string state() const {
    if (cancelled) return "cancelled";
    if (result) return "answered";
    return taken ? "taken" : "queued";
  }
};

struct Fault {
  std::string on;
  int status;
  long left;
};

}  // namespace

struct ComputerApi::State {
  std::mutex mutex;
  std::condition_variable changed;            // a call was queued or a computer was forgotten
  std::map<std::string, Computer> computers;  // by the SHA-256 hex of their device key
  // The company limits sent with `me` and every long poll; none: the `limits` key is left out.
  std::optional<json> limits = json{{"level", "full"}, {"may_skip", true}, {"whole", true}};
  std::vector<CallRecord> calls;  // in the order queued
  std::deque<std::string> queue;  // ids of the calls not handed out yet
  json results = json::array();
  json log = json::array();
  std::vector<Fault> faults;
  int next_call = 1;
  int next_computer = 1;
  int waiting = 0;  // long polls being held now
  long polls = 0;   // long polls answered

  CallRecord* find_call(const std::string& id) {
    for (auto& record : calls)
      if (record.id == id) return &record;
    return nullptr;
  }

  // Answers the request with a fault due for `on`, if any is; true when it did. Under the lock.
  bool take_fault(const std::string& on, httplib::Response& res) {
    const auto due = std::find_if(faults.begin(), faults.end(), [&](const Fault& fault) {
      return fault.on == "any" || fault.on == on;
    });
    if (due == faults.end()) return false;
    const int status = due->status;
    if (--due->left <= 0) faults.erase(due);
    res.status = status;
    if (status >= 300 && status < 400)
      res.set_header("Location", "/elsewhere");
    else if (status != 200 && status != 204)
      res.set_content(json{{"error", "injected failure"}}.dump(), "application/json");
    return true;
  }

  // The registered computer whose key is the request's bearer token, or null. Under the lock.
  const Computer* who(const httplib::Request& req) const {
    const std::string token = bearer_token(req);
    if (token.empty()) return nullptr;
    const auto found = computers.find(sha256_hex(token));
    return found == computers.end() ? nullptr : &found->second;
  }

  json with_limits(json body) const {
    if (limits) body["limits"] = *limits;
    return body;
  }

  json calls_json() const {
    json out = json::array();
    for (const auto& record : calls)
      out.push_back({{"id", record.id},
                     {"call", record.call},
                     {"state", record.state()},
                     {"result", record.result ? *record.result : json(nullptr)},
                     {"posts", record.posts}});
    return out;
  }

  json faults_json() const {
    json out = json::array();
    for (const auto& fault : faults)
      out.push_back({{"on", fault.on}, {"status", fault.status}, {"left", fault.left}});
    return out;
  }
};

ComputerApi::ComputerApi() : m_state(std::make_unique<State>()) {
  if (sodium_init() < 0) std::abort();
}

ComputerApi::~ComputerApi() = default;

void ComputerApi::add_routes(httplib::Server& server) {
  State& s = *m_state;
  const auto refuse = [](httplib::Response& res) {
    res.set_header("WWW-Authenticate", "Bearer");
    answer_error(res, 401, "this computer is not linked here");
  };

  // --- What a linked computer calls ---

  server.Get("/api/computer/me", [&s, refuse](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    if (s.take_fault("me", res)) return;
    const Computer* computer = s.who(req);
    if (!computer) return refuse(res);
    answer_json(res, s.with_limits({{"id", computer->id}, {"name", computer->name}}));
  });
  server.Delete("/api/computer/me",
                [&s, refuse](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(s.mutex);
                  if (s.take_fault("me", res)) return;
                  if (!s.who(req)) return refuse(res);
                  s.computers.erase(sha256_hex(bearer_token(req)));
                  s.changed.notify_all();
                  res.status = 204;
                });

  // Held until a call is queued, the wait ends or the computer is forgotten.
  server.Post("/api/computer/next",
              [&s, refuse](const httplib::Request& req, httplib::Response& res) {
                std::unique_lock lock(s.mutex);
                if (s.take_fault("next", res)) return;
                if (!s.who(req)) return refuse(res);
                const std::string hash = sha256_hex(bearer_token(req));
                const auto asked = whole_number(req.get_param_value("wait"));
                const long wait = std::clamp(asked.value_or(longest_wait), 0L, longest_wait);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
                ++s.waiting;
                s.changed.wait_until(
                    lock, until, [&] { return !s.queue.empty() || !s.computers.contains(hash); });
                --s.waiting;
                ++s.polls;
                if (!s.computers.contains(hash)) return refuse(res);
                json body = s.with_limits(json::object());
                if (!s.queue.empty()) {
                  const std::string id = s.queue.front();
                  s.queue.pop_front();
                  CallRecord* record = s.find_call(id);
                  record->taken = true;
                  body["id"] = id;
                  body["call"] = record->call;
                }
                answer_json(res, body);
              });

  // No body: is the call still wanted? With a body: the call's result.
  server.Post(R"(/api/computer/calls/([^/]+))",
              [&s, refuse](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(s.mutex);
                if (s.take_fault(req.body.empty() ? "wanted" : "result", res)) return;
                if (!s.who(req)) return refuse(res);
                const std::string id = req.matches[1];
                CallRecord* record = s.find_call(id);
                if (req.body.empty())
                  return answer_json(res, {{"wanted", record != nullptr && !record->cancelled}});
                const json result = json::parse(req.body, nullptr, false);
                if (result.is_discarded()) return answer_error(res, 400, "the result is not JSON");
                if (!record) return answer_error(res, 404, "no such call");
                record->result = result;
                ++record->posts;
                s.results.push_back({{"id", id}, {"at_ms", now_ms()}, {"result", result}});
                answer_json(res, json::object());
              });

  server.Post(
      "/api/computer/log", [&s, refuse](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (s.take_fault("log", res)) return;
        const Computer* computer = s.who(req);
        if (!computer) return refuse(res);
        const json line = json::parse(req.body, nullptr, false);
        if (!line.is_object() || !line.contains("what") || !line["what"].is_string())
          return answer_error(res, 400, "expected {\"what\": text}");
        s.log.push_back({{"computer", computer->id}, {"at_ms", now_ms()}, {"what", line["what"]}});
        answer_json(res, json::object());
      });

  // --- Development routes: the workspace's side, by hand ---

  server.Get("/dev/computer", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    json computers = json::array();
    for (const auto& [hash, computer] : s.computers)
      computers.push_back({{"id", computer.id},
                           {"name", computer.name},
                           {"os", computer.os},
                           {"version", computer.version}});
    answer_json(res, {{"computers", computers},
                      {"limits", s.limits ? *s.limits : json(nullptr)},
                      {"limits_sent", s.limits.has_value()},
                      {"calls", s.calls_json()},
                      {"faults", s.faults_json()},
                      {"waiting", s.waiting},
                      {"polls", s.polls}});
  });

  // Body: the answer of desk_link ({key_hash, name, os, version}). Answers {id, name}.
  server.Post("/dev/computer/register", [&s](const httplib::Request& req, httplib::Response& res) {
    const json given = json::parse(req.body, nullptr, false);
    const auto text = [&](const char* key) {
      return given.is_object() && given.contains(key) && given[key].is_string()
                 ? given[key].get<std::string>()
                 : std::string{};
    };
    const std::string hash = text("key_hash");
    if (!is_hash(hash))
      return answer_error(res, 400, "expected {\"key_hash\": 64 lower-case hex characters, ...}");
    std::lock_guard lock(s.mutex);
    auto [at, added] = s.computers.try_emplace(hash);
    if (added) at->second.id = "computer-" + std::to_string(s.next_computer++);
    at->second.name = text("name");
    at->second.os = text("os");
    at->second.version = text("version");
    answer_json(res, {{"id", at->second.id}, {"name", at->second.name}});
  });

  // The workspace forgets every linked computer: their next request is refused with 401.
  server.Post("/dev/computer/forget", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    const std::size_t forgotten = s.computers.size();
    s.computers.clear();
    s.changed.notify_all();
    answer_json(res, {{"forgotten", forgotten}});
  });

  // Body: the call, any JSON value (so calls the program must refuse can be sent too).
  server.Post("/dev/computer/calls", [&s](const httplib::Request& req, httplib::Response& res) {
    const json call = json::parse(req.body, nullptr, false);
    if (call.is_discarded()) return answer_error(res, 400, "expected the call as JSON");
    std::lock_guard lock(s.mutex);
    const std::string id = "call-" + std::to_string(s.next_call++);
    CallRecord& record = s.calls.emplace_back();
    record.id = id;
    record.call = call;
    s.queue.push_back(id);
    s.changed.notify_all();
    answer_json(res, {{"id", id}});
  });
  server.Get("/dev/computer/calls", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    answer_json(res, s.calls_json());
  });

  // The workspace stops wanting the call: it is not handed out any more, and the still-wanted
  // check answers false.
  server.Post(R"(/dev/computer/calls/([^/]+)/cancel)",
              [&s](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(s.mutex);
                const std::string id = req.matches[1];
                CallRecord* record = s.find_call(id);
                if (!record) return answer_error(res, 404, "no such call");
                record->cancelled = true;
                std::erase(s.queue, id);
                answer_json(res, {{"id", id}, {"cancelled", true}});
              });

  server.Get("/dev/computer/results", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    answer_json(res, s.results);
  });
  server.Get("/dev/computer/log", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s.mutex);
    answer_json(res, s.log);
  });

  // Body: the value sent as `limits` (any JSON, so a malformed one can be tried); an empty body
  // leaves the `limits` key out of the answers.
  server.Post("/dev/computer/limits", [&s](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> limits;
    if (!req.body.empty()) {
      limits = json::parse(req.body, nullptr, false);
      if (limits->is_discarded()) return answer_error(res, 400, "expected the limits as JSON");
    }
    std::lock_guard lock(s.mutex);
    s.limits = limits;
    answer_json(
        res, {{"limits", limits ? *limits : json(nullptr)}, {"limits_sent", limits.has_value()}});
  });

  // ?status=S&count=N&on=T: the next N requests to T answer S instead (200: an empty body; 3xx:
  // a redirect that must not be followed). count=0 takes T's pending failures back.
  server.Post("/dev/computer/fail", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto status = whole_number(req.get_param_value("status"));
    const auto count =
        req.has_param("count") ? whole_number(req.get_param_value("count")) : std::optional(1L);
    const std::string on = req.has_param("on") ? req.get_param_value("on") : "any";
    const bool known_target = std::find(std::begin(fault_targets), std::end(fault_targets), on) !=
                              std::end(fault_targets);
    if (!status || *status < 200 || *status > 599 || !count || *count < 0 || *count > 1000 ||
        !known_target)
      return answer_error(res, 400,
                          "expected ?status=200..599, ?count=0..1000 and "
                          "?on=any|me|next|wanted|result|log");
    std::lock_guard lock(s.mutex);
    if (*count == 0)
      std::erase_if(s.faults, [&](const Fault& fault) { return fault.on == on; });
    else
      s.faults.push_back({on, static_cast<int>(*status), *count});
    answer_json(res, {{"faults", s.faults_json()}});
  });
}

}  // namespace dev_workspace
