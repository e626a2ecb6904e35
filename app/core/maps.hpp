#pragma once
// Addresses that leave the program, and the person's maps choice: with Apple Maps chosen, Google
// Maps links for directions, places and searches are turned into Apple Maps web links first.

#include <QString>
#include <QStringView>
#include <QUrl>
#include <expected>
#include <functional>
#include <optional>

namespace vellora::maps {

// Apple's public maps web host.
inline constexpr QLatin1StringView apple_host{"maps.apple.com"};

bool is_google_maps_link(const QUrl& address);

// The first form-encoded query value under `key` (case-sensitive); empty or white space only
// counts as absent. The value is returned as it is, not trimmed.
std::optional<QString> query_value(const QUrl& address, QStringView key);

// A path segment decoded as a form field's value: "+" is a space, escapes decoded (invalid
// UTF-8 replaced), and the value ends at the first "&".
QString decode_segment(QStringView segment);

// Google's `travelmode` to Apple's `mode`; anything unknown or absent is driving.
QString travel_mode(const std::optional<QString>& travelmode);

// The Apple Maps address for a Google Maps link, or nothing when the link isn't understood.
std::optional<QUrl> apple_address(const QUrl& google_link);

// What `open_outside` does with an address.
struct OutsidePlan {
  // Only http, https, mailto and tel are handed to other programs: any other scheme could start
  // a local program through its protocol handler. Dropped addresses open nothing.
  bool dropped = false;
  // Tried first; when it fails to open, `address` is opened instead.
  std::optional<QUrl> apple;
  QUrl address;
  // A standard-error line (no line end) to write before opening; empty for none.
  QString line;
};
OutsidePlan plan_outside(const QUrl& address, bool apple_maps);

// Hands an address to the system's default program (the window code's opener).
using Opener = std::function<std::expected<void, QString>(const QUrl&)>;
// Receives each standard-error line, without its line end.
using LineSink = std::function<void(const QString&)>;
void write_line_to_stderr(const QString& line);

// Carries out `plan_outside` with `opener`, falling back from the Apple address to the given
// one, and reports every failure to `sink`. Nothing reaches the person.
void open_outside(const QUrl& address, bool apple_maps, const Opener& opener,
                  const LineSink& sink = write_line_to_stderr);

}  // namespace vellora::maps
