/*
 * Turns the arguments, the CV_URL bytes and the saved choice into the one address this run opens.
 * The first source that yields a value is the only one tried: if its address is refused, a warning
 * is added and the saved choice decides. Built-in addresses pass through the same parser as typed
 * ones, so all targets have the same normal form.
 */
#include "shell/workspace_address.hpp"

#include "shell/messages.hpp"

#include <QStringDecoder>

namespace vellora::shell {

QString live_address(const config::Hosts& hosts) {
  return QStringLiteral("https://") + hosts.live;
}

QString demo_address(const config::Hosts& hosts) {
  return QStringLiteral("https://") + hosts.demo + QStringLiteral("/try");
}

std::optional<QUrl> parse_web_address(const QString& text) {
  // As a browser reads an address: tabs and line breaks anywhere are dropped, and characters that
  // need escaping (a space in the path) are escaped rather than refused.
  QString cleaned = text;
  cleaned.remove(QLatin1Char('\t')).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
  QUrl url(cleaned, QUrl::TolerantMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  url.setScheme(scheme);
  if (url.path().isEmpty()) url.setPath(QStringLiteral("/"));
  if ((scheme == QLatin1String("https") && url.port() == 443) ||
      (scheme == QLatin1String("http") && url.port() == 80))
    url.setPort(-1);
  return url;
}

namespace {

// Walks the arguments: `--url VALUE` and `--url=VALUE`, the last one winning; a bare `--url` at
// the end leaves no value.
std::optional<QString> url_argument(const QStringList& arguments) {
  std::optional<QString> value;
  static const QString flag = QStringLiteral("--url");
  static const QString prefix = QStringLiteral("--url=");
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == flag) {
      if (i + 1 < arguments.size()) {
        // The next argument is taken whatever it looks like: `--url --url=x` gives the text
        // `--url=x`.
        value = arguments[i + 1];
        ++i;
      } else {
        // Drops an earlier value too, so `--url a --url` ends with none and CV_URL gets its turn.
        value.reset();
      }
    } else if (argument.startsWith(prefix)) {
      value = argument.mid(prefix.size());
    }
  }
  return value;
}

std::optional<QString> cv_url_value(const std::optional<QByteArray>& raw) {
  if (!raw) return std::nullopt;
  // Stateless makes a sequence cut off at the end count as an error instead of being held for a
  // next call.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decode(*raw);
  // Tested after the conversion, which is what sets the error. Undecodable or blank bytes count as
  // not set and give no warning.
  if (decode.hasError() || text.trimmed().isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<WorkspaceAddress, QString> resolve_workspace_address(
    const QStringList& arguments, const std::optional<QByteArray>& cv_url, SavedWorkspace saved,
    const config::Hosts& hosts) {
  WorkspaceAddress result;
  std::optional<QString> value = url_argument(arguments);
  if (!value) value = cv_url_value(cv_url);

  std::optional<QUrl> accepted;
  if (value) {
    accepted = parse_web_address(value->trimmed());
    if (!accepted)
      result.warnings.push_back(messages::ignoring_address(
          *value, live_address(hosts), QString::fromLatin1(messages::local_dev_address)));
  }

  if (accepted) {
    result.target = *accepted;
    result.override = true;
  } else {
    // Only a saved live choice opens live; with demo or no choice saved, the demo address is used.
    const auto builtin = parse_web_address(saved == SavedWorkspace::live ? live_address(hosts)
                                                                         : demo_address(hosts));
    if (!builtin) return std::unexpected(QString::fromLatin1(messages::builtin_address));
    result.target = *builtin;
  }
  // A refused override leaves `override` false, so with nothing saved this still counts as a first
  // run.
  result.first_run = saved == SavedWorkspace::none && !result.override;
  // Judged by host, so an override that points at the demo host counts as demo too.
  result.demo = result.target.host() == hosts.demo;
  return result;
}

}  // namespace vellora::shell
