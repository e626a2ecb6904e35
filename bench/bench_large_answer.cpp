// A long answer crossing the page bridge while another page keeps asking for a small one: a
// 40 MiB set-up read's answer (56 MB of base64) to one page, and a view every 50 ms to another, as
// the computer access page asks for `desk_view`. Reports, per run, how long the long answer took
// to arrive, the window thread's longest stall (a 1 ms timer on it) and the other page's waits.
//
//   bench_large_answer [runs]        (goal: the stall and every wait within a frame, 16 ms)
//
// Runs on the offscreen platform with a web engine of its own; no window is shown.
#include "bridge/bridge.hpp"
#include "bridge/registry.hpp"
#include "config/capability.hpp"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vellora;

constexpr std::size_t answer_chars = (40u * 1024 * 1024 + 2) / 3 * 4;

// Runs the event loop until `done` holds or `ms` pass; whether it held.
bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

QVariant eval(QWebEnginePage& page, const QString& script) {
  std::optional<QVariant> out;
  page.runJavaScript(script, [&](const QVariant& v) { out = v; });
  wait_until([&] { return out.has_value(); }, 30000);
  return out.value_or(QVariant());
}

bool load(QWebEnginePage& page, const QString& address) {
  bool loaded = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  page.setHtml(QStringLiteral("<!doctype html><title>bench</title>"), QUrl(address));
  return wait_until([&] { return loaded; }, 30000) &&
         wait_until([&] { return eval(page, QStringLiteral("typeof window.vellora")) == "object"; },
                    30000);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  bridge::Registry registry;
  // Made before each run and handed over by move, as the set-up read hands over its answer.
  std::string base64;
  registry.add(QStringLiteral("bench_long"),
               [&](const bridge::Call& call) { call.respond.resolve(std::move(base64)); });
  registry.add(QStringLiteral("bench_view"), [](const bridge::Call& call) {
    call.respond.resolve({{"linked", true}, {"name", "This computer"}, {"folders", {1, 2, 3}}});
  });
  const config::CapabilityTable table = config::CapabilityTable::build({});
  // Shown views: the web engine slows the timers of pages nobody can see.
  QWebEngineProfile profile;
  QWebEngineView reader_view, viewer_view;
  reader_view.setPage(new QWebEnginePage(&profile, &reader_view));
  viewer_view.setPage(new QWebEnginePage(&profile, &viewer_view));
  reader_view.resize(400, 300);
  viewer_view.resize(400, 300);
  reader_view.show();
  viewer_view.show();
  QWebEnginePage& reader = *reader_view.page();
  QWebEnginePage& viewer = *viewer_view.page();
  bridge::attach_bridge(&reader, QStringLiteral("main"), table, registry);
  bridge::attach_bridge(&viewer, QStringLiteral("computer"), table, registry);
  // Two sites, so two renderer processes, as the workspace page and the computer access page are.
  if (!load(reader, QStringLiteral("http://127.0.0.1/")) ||
      !load(viewer, QStringLiteral("http://localhost/"))) {
    std::fprintf(stderr, "bench_large_answer: the pages did not load\n");
    return 1;
  }
  std::printf("renderer processes: %lld and %lld\n",
              static_cast<long long>(reader.renderProcessPid()),
              static_cast<long long>(viewer.renderProcessPid()));

  qint64 longest = 0;
  QElapsedTimer tick;
  QTimer meter;
  meter.setTimerType(Qt::PreciseTimer);
  meter.setInterval(1);
  QObject::connect(&meter, &QTimer::timeout, [&] { longest = std::max(longest, tick.restart()); });

  for (int run = 0; run < runs; ++run) {
    eval(viewer, QStringLiteral(R"JS(window.__waits = [];
      window.__asking = setInterval(() => {
        const asked = performance.now();
        window.vellora.invoke("bench_view").then(() => window.__waits.push(performance.now() - asked));
      }, 50); 0)JS"));
    wait_until([] { return false; }, 200);
    eval(viewer, QStringLiteral("window.__waits = []; 0"));
    base64.assign(answer_chars, 'A');
    longest = 0;
    tick.start();
    meter.start();
    QElapsedTimer took;
    took.start();
    eval(reader, QStringLiteral("window.__got = null; window.vellora.invoke('bench_long')"
                                ".then((v) => { window.__got = v.length; }); 0"));
    const bool arrived = wait_until(
        [&] {
          return eval(reader, QStringLiteral("window.__got")).toLongLong() == qint64(answer_chars);
        },
        120000);
    const qint64 ms = took.elapsed();
    meter.stop();
    const QVariant waits_text = eval(viewer, QStringLiteral("clearInterval(window.__asking), "
                                                            "JSON.stringify(window.__waits)"));
    std::vector<double> waits;
    for (const QString& part :
         waits_text.toString().remove('[').remove(']').split(',', Qt::SkipEmptyParts))
      waits.push_back(part.toDouble());
    std::sort(waits.begin(), waits.end());
    std::printf(
        "run %d: %s in %lld ms; window thread's longest stall %lld ms; view asked %zu times, "
        "median wait %.1f ms, longest %.1f ms\n",
        run + 1, arrived ? "answer arrived" : "answer LOST", static_cast<long long>(ms),
        static_cast<long long>(longest), waits.size(),
        waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back());
  }
  std::printf("goal: the stall and every wait within a frame (16 ms)\n");
  return 0;
}
