// Which workspace this run opens: the --url argument, else CV_URL, else the saved choice.
#pragma once

#include "config/capability.hpp"
#include "shell/settings.hpp"

#include <QByteArray>
#include <QStringList>
#include <QUrl>
#include <expected>
#include <optional>

namespace vellora::shell {

struct WorkspaceAddress {
  QUrl target;             // normalised as a browser would (trailing "/", no default port)
  bool override = false;   // the address came from --url or CV_URL
  bool first_run = false;  // no saved choice and no override
  bool demo = false;       // the target is on the demo host
  QStringList warnings;    // lines for standard error, without their line end
};

QString live_address(const config::Hosts& hosts);
QString demo_address(const config::Hosts& hosts);

// An http or https address with a host, normalised; nothing for anything else.
std::optional<QUrl> parse_web_address(const QString& text);

// arguments: the program's arguments after the program name. cv_url: the raw bytes of CV_URL, or
// nothing when it is not set. Fails only when a built-in address does not parse.
std::expected<WorkspaceAddress, QString> resolve_workspace_address(
    const QStringList& arguments, const std::optional<QByteArray>& cv_url, SavedWorkspace saved,
    const config::Hosts& hosts);

}  // namespace vellora::shell
