/*
 * Answers the web view's requests for the program's own pages from Brotli-compressed Qt resources.
 * requestStarted passes the request path to serve_page, which tries several asset keys against
 * stored_keys, and stored_page unpacks the one that fits. Keys and resource names map onto each
 * other by the ":/pages" prefix and the ".br" suffix, so both directions must change together.
 */
#include "config/page_scheme.hpp"

#include <brotli/decode.h>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <array>
#include <cstdio>

namespace vellora::config {

namespace {

QString resource_for(const QString& key) {
  return QStringLiteral(":/pages") + key + QStringLiteral(".br");
}

// The asset keys ("/index.html", ...) of the pages compiled into the program.
const QStringList& stored_keys() {
  // The list is built on the first call and kept for the rest of the run.
  static const QStringList keys = [] {
    QStringList found;
    QDirIterator it(QStringLiteral(":/pages"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      // Cutting the seven characters of ":/pages" keeps the slash that keys begin with:
      // ":/pages/help/a.html.br" becomes "/help/a.html.br", and then "/help/a.html".
      QString name = it.next().mid(int(std::char_traits<char>::length(":/pages")));
      name.chop(3);  // ".br"
      found.push_back(name);
    }
    return found;
  }();
  return keys;
}

std::expected<QByteArray, QString> decompress(const QByteArray& packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(QStringLiteral("no memory for the page decoder"));
  QByteArray out;
  std::array<uint8_t, 16384> chunk{};
  size_t available_in = size_t(packed.size());
  auto next_in = reinterpret_cast<const uint8_t*>(packed.constData());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at once, so the loop goes round only to empty the full chunk; a page
  // of 40000 bytes takes at least three rounds. A cut-off stream asks for more input, which ends
  // the loop and counts as damaged.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out is the room left over, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(chunk.data()),
               qsizetype(chunk.size() - available_out));
  }
  // Released before the result is looked at, so the error return doesn't leak the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return std::unexpected(QStringLiteral("a stored page is damaged"));
  return out;
}

QByteArray content_type_for(const QString& key) {
  if (key.endsWith(QLatin1String(".html"))) return "text/html";
  if (key.endsWith(QLatin1String(".css"))) return "text/css";
  if (key.endsWith(QLatin1String(".js"))) return "text/javascript";
  if (key.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
  if (key.endsWith(QLatin1String(".png"))) return "image/png";
  return "application/octet-stream";
}

}  // namespace

// The path is given without a leading slash, which is added here: "index.html" becomes
// "/index.html".
QUrl local_page_url(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(page_scheme));
  url.setHost(QString::fromLatin1(page_host));
  url.setPath(QLatin1Char('/') + path);
  return url;
}

bool is_local_page(const QUrl& url) {
  return url.scheme() == QLatin1String(page_scheme) && url.host() == QLatin1String(page_host);
}

void register_page_scheme() {
  QWebEngineUrlScheme scheme(page_scheme);
  // Host syntax gives these addresses a host part and no port, which the host comparisons in
  // is_local_page and requestStarted rely on.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::expected<QByteArray, QString> stored_page(const QString& key) {
  QFile file(resource_for(key));
  // The list is asked first, so a key that isn't in it is never opened.
  if (!stored_keys().contains(key) || !file.open(QIODevice::ReadOnly))
    return std::unexpected(QStringLiteral("no stored page %1").arg(key));
  return decompress(file.readAll());
}

// One trailing slash goes before decoding and one leading slash after it. "/help/" becomes "help",
// and the keys tried are "/help", "/help.html", "/help/index.html" and "/index.html"; "/" goes
// straight to the start page.
std::expected<ServedPage, QString> serve_page(const QString& request_path) {
  QString path = request_path;
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  path = QUrl::fromPercentEncoding(path.toUtf8());
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (path.isEmpty()) path = QStringLiteral("index.html");
  const QString key = QLatin1Char('/') + path;
  // The first stored key wins, so an unknown path shows the start page. A key that is found but
  // can't be unpacked ends the search with its error.
  for (const QString& candidate :
       {key, key + QStringLiteral(".html"), key + QStringLiteral("/index.html"),
        QStringLiteral("/index.html")}) {
    if (!stored_keys().contains(candidate)) continue;
    auto body = stored_page(candidate);
    if (!body) return std::unexpected(body.error());
    // The type follows the key that answered, not the request, so "/help" served from "/help.html"
    // is sent as text/html.
    return ServedPage{candidate, std::move(*body), content_type_for(candidate)};
  }
  return std::unexpected(QStringLiteral("the start page is missing from the program"));
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(page_host)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The path is passed fully encoded because serve_page decodes it; decoding here as well would
  // change names that contain a percent sign.
  auto page = serve_page(url.path(QUrl::FullyEncoded));
  if (!page) {
    std::fprintf(stderr, "Could not serve %s: %s\n", qPrintable(url.toString()),
                 qPrintable(page.error()));
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job is the buffer's parent: the view reads from the buffer after this method returns, and
  // it is deleted along with the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(page->body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(page->content_type, buffer);
}

}  // namespace vellora::config
