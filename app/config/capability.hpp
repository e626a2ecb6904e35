// Which window, showing which page, may call which page command. Checked on every bridge call,
// before the command registry sees it.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::config {

// The three workspace hosts, by role. Host names only: no scheme, no port.
struct Hosts {
  QString live;       // the live workspace
  QString solutions;  // the live workspace's earlier address
  QString demo;       // the demo company
};

// A remote address pattern: scheme and host exact, the port either the scheme's default or
// (any_port) anything, any path.
struct RemotePattern {
  QString scheme;
  QString host;
  bool any_port = false;
  bool matches(const QUrl& url) const;
};

struct CapabilityEntry {
  QString window;                       // exact window label
  std::optional<RemotePattern> remote;  // empty: the program's own embedded pages
};

struct CapabilityRow {
  std::string command;
  std::vector<CapabilityEntry> entries;
};

class CapabilityTable {
 public:
  static CapabilityTable build(const Hosts& hosts);

  // The 25 page commands, in table order.
  std::span<const CapabilityRow> rows() const { return m_rows; }
  bool knows(std::string_view command) const;
  bool admits(std::string_view command, const QString& window, const QUrl& page) const;

 private:
  std::vector<CapabilityRow> m_rows;
};

// The refusal handed to the page when the table does not admit a call.
QString refusal_text(std::string_view command);

}  // namespace vellora::config
