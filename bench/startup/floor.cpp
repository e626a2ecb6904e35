// A minimal Qt web-view program: one window, one view, one address from the command line. Its
// window and its web profile are the program's: 1600 x 960, and a named profile kept on disk
// (storage in $XDG_DATA_HOME/floor/web, cache in $XDG_CACHE_HOME/floor), so both start the same
// work.
#include <QApplication>
#include <QDir>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  const QString data = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share");
  const QString cache = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + "/.cache");
  QWebEngineProfile profile(QStringLiteral("floor"));
  profile.setPersistentStoragePath(data + QStringLiteral("/floor/web"));
  profile.setCachePath(cache + QStringLiteral("/floor"));
  QWebEngineView view;
  auto* page = new QWebEnginePage(&profile, &view);
  view.setPage(page);
  view.resize(1600, 960);
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  const int status = QApplication::exec();
  // The page goes before its profile.
  view.setPage(nullptr);
  delete page;
  return status;
}
