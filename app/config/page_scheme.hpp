// The local page service: the program's embedded pages at vellora://app/..., served from Qt
// resources through a scheme handler of the web view.
#pragma once

#include "core/hosts.hpp"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <expected>

namespace vellora::config {

inline constexpr const char* page_scheme = hosts::local_scheme.latin1();
inline constexpr const char* page_host = hosts::local_host.latin1();

// vellora://app/<path>
QUrl local_page_url(const QString& path);
// A page served by the program itself (its scheme, or its local host name under that scheme).
bool is_local_page(const QUrl& url);

// Must run before the QApplication exists.
void register_page_scheme();

struct ServedPage {
  QString key;  // the asset key that answered, with its leading "/"
  QByteArray body;
  QByteArray content_type;
};

// The lookup of a request path with its fallbacks: the path, path + ".html", path + "/index.html",
// and finally the start page. Fails only when the stored pages themselves are damaged.
std::expected<ServedPage, QString> serve_page(const QString& request_path);

// Plain bytes of one stored page, by asset key ("/index.html").
std::expected<QByteArray, QString> stored_page(const QString& key);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace vellora::config
