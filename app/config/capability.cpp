/*
 * Expands a fixed list of commands into the table that decides whether a window at a given address
 * may use a command. build turns each CommandSpec into a row of entries, and admits looks up the
 * row by name and needs one entry that fits both the window and the page. A command without a row
 * is refused.
 */
#include "config/capability.hpp"

#include "config/page_scheme.hpp"

#include <algorithm>
#include <array>

namespace vellora::config {

namespace {

// local_only leaves a command with the single entry for embedded pages; remote_too adds one entry
// per remote pattern, six in all.
enum class Reach { local_only, remote_too };

struct CommandSpec {
  const char* name;
  const char* window;
  Reach reach;
};

// The size must change together with the list. Too many rows fail to compile, while too few leave
// specs with null names, which build would then try to turn into strings.
constexpr std::array<CommandSpec, 25> command_specs{{
    {"carry_session", "main", Reach::local_only},
    {"choose_workspace", "main", Reach::local_only},
    {"computer_pick", "main", Reach::remote_too},
    {"computer_read", "main", Reach::remote_too},
    {"desk_link", "main", Reach::remote_too},
    {"desk_linked", "main", Reach::remote_too},
    {"desk_open", "main", Reach::remote_too},
    {"desk_read", "main", Reach::remote_too},
    {"desk_scan", "main", Reach::remote_too},
    {"desk_show", "main", Reach::remote_too},
    {"desk_state", "main", Reach::remote_too},
    {"page_theme", "main", Reach::remote_too},
    {"print_page", "main", Reach::remote_too},
    {"update_restart", "main", Reach::remote_too},
    {"strell_new", "main", Reach::remote_too},
    {"strell_signed_in", "main", Reach::remote_too},
    {"strell_signed_out", "main", Reach::remote_too},
    {"desk_answer", "ask", Reach::local_only},
    {"desk_question", "ask", Reach::local_only},
    {"desk_close", "computer", Reach::local_only},
    {"desk_forget", "computer", Reach::local_only},
    {"desk_pick", "computer", Reach::local_only},
    {"desk_save", "computer", Reach::local_only},
    {"desk_unlink", "computer", Reach::local_only},
    {"desk_view", "computer", Reach::local_only},
}};

// Gives -1 for other schemes, the value QUrl::port() also returns when the address has no port.
int default_port(const QString& scheme) {
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("http")) return 80;
  return -1;
}

}  // namespace

// QUrl reports scheme and host in lower case, so a pattern has to be in lower case to match. The
// host is compared whole, so a subdomain needs a pattern of its own.
bool RemotePattern::matches(const QUrl& url) const {
  if (!url.isValid() || url.scheme() != scheme || url.host() != host) return false;
  if (any_port) return true;
  // A port written out that equals the default is the default port; any other is a different
  // origin.
  const int port = url.port();
  // With an https pattern, an address without a port (-1) and one with :443 both match; :8443 does
  // not.
  return port == -1 || port == default_port(scheme);
}

// The three named hosts need https on its default port. The two loopback names take any port, but
// over http alone, and each needs its own pattern because hosts are compared as text.
CapabilityTable CapabilityTable::build(const Hosts& hosts) {
  const std::array<RemotePattern, 5> remote{{
      {QStringLiteral("https"), hosts.live, false},
      {QStringLiteral("https"), hosts.solutions, false},
      {QStringLiteral("https"), hosts.demo, false},
      {QStringLiteral("http"), QStringLiteral("localhost"), true},
      {QStringLiteral("http"), QStringLiteral("127.0.0.1"), true},
  }};
  CapabilityTable table;
  for (const auto& spec : command_specs) {
    CapabilityRow row{spec.name, {}};
    const QString window = QString::fromLatin1(spec.window);
    // An entry without a pattern stands for the embedded pages, so each command is open to them in
    // its own window, whatever its reach.
    row.entries.push_back({window, std::nullopt});
    if (spec.reach == Reach::remote_too)
      for (const auto& pattern : remote) row.entries.push_back({window, pattern});
    table.m_rows.push_back(std::move(row));
  }
  return table;
}

bool CapabilityTable::knows(std::string_view command) const {
  return std::ranges::any_of(m_rows,
                             [&](const CapabilityRow& row) { return row.command == command; });
}

bool CapabilityTable::admits(std::string_view command, const QString& window,
                             const QUrl& page) const {
  const auto row =
      std::ranges::find_if(m_rows, [&](const CapabilityRow& r) { return r.command == command; });
  if (row == m_rows.end()) return false;
  // Window and address must fit the same entry. carry_session from "main" passes on an embedded
  // page but not on a remote one, and desk_view from "main" fails on both because its entries name
  // "computer".
  return std::ranges::any_of(row->entries, [&](const CapabilityEntry& entry) {
    if (entry.window != window) return false;
    return entry.remote ? entry.remote->matches(page) : is_local_page(page);
  });
}

QString refusal_text(std::string_view command) {
  // A string_view need not end in a null character, so the length is passed along.
  return QStringLiteral("Command %1 not allowed by ACL")
      .arg(QString::fromUtf8(command.data(), qsizetype(command.size())));
}

}  // namespace vellora::config
