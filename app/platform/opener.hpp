// Hands addresses to the system's default program (browser, mail, telephone handler).
#pragma once

#include <QString>
#include <QUrl>
#include <expected>

namespace vellora::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Never blocks on the program that opens; the failure says why nothing could be started.
  virtual std::expected<void, QString> open(const QUrl& address) = 0;
};

// xdg-open through QDesktopServices.
class DesktopOpener final : public Opener {
 public:
  std::expected<void, QString> open(const QUrl& address) override;
};

}  // namespace vellora::platform
