// A large answer crossing the page bridge: a 40 MiB set-up read answers the workspace page with
// about 56 MB of base64 while the computer access page keeps asking for its view. The window thread
// must stay free meanwhile: its longest stall is measured by a fine timer on it, and every
// `desk_view` the other page asks for is timed from the page.
#include "link/computer_access.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

using namespace vellora;
using test::eval_js;
using test::wait_until;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t mib40 = 40u * 1024 * 1024;

// Holds the window thread's longest pause between two turns of its event loop.
class StallMeter {
 public:
  StallMeter() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(2);
    QObject::connect(&m_timer, &QTimer::timeout,
                     [this] { m_longest = std::max(m_longest, m_clock.restart()); });
  }
  void start() {
    m_longest = 0;
    m_clock.start();
    m_timer.start();
  }
  qint64 stop() {
    m_timer.stop();
    return std::max(m_longest, m_clock.elapsed());
  }

 private:
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_longest = 0;
};

}  // namespace

// Long answers arrive whole and unchanged, two at once included, whatever characters fall on the
// places where they are cut into pieces (two-, three- and four-byte UTF-8, escapes).
TEST(LargeAnswer, LongAnswersArriveWholeInPieces) {
  test::ProgramOnWorkspace w;
  ASSERT_TRUE(w.loaded);
  w.program->app->registry().add(QStringLiteral("test_long"), [](const bridge::Call& call) {
    const std::string unit = call.args.object.at("unit");
    const std::size_t times = call.args.object.at("times");
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    call.respond.resolve(nlohmann::json{{"text", std::move(text)}, {"n", times}});
  });
  const auto got = test::eval_promise(w.program->page(), QStringLiteral(R"JS((async () => {
    const ask = (unit, times) => window.vellora.invoke("test_long", {unit, times})
      .then((v) => v.text === unit.repeat(times) && v.n === times);
    const all = await Promise.all([ask("a\u00e9\u20ac\ud83d\ude00\"\\\n", 300000),
                                   ask("\u00e9x", 700001), ask("short", 2)]);
    return all;
  })())JS"),
                                      60000);
  ASSERT_TRUE(got && got->ok) << (got ? got->value.toStdString() : "no answer");
  EXPECT_EQ(got->value.toStdString(), "[true,true,true]");
}

TEST(LargeAnswer, ASetUpReadOf40MiBLeavesTheWindowThreadFree) {
  test::ProgramOnWorkspace w;
  ASSERT_TRUE(w.loaded);
  App& app = *w.program->app;
  const fs::path folder = fs::canonical(QDir::homePath().toStdString()) / "Big";
  fs::create_directories(folder);
  const fs::path file = folder / "forty.docx";
  { std::ofstream(file) << "x"; }
  fs::resize_file(file, mib40);
  (void)app.station().desk->with([&](desk::Desk& d) {
    d.limits = {desk::Level::full, true, true};
    d.saved.rules.folders = {{folder, desk::Level::look}};
  });

  // The computer access page asks for its view every 50 ms and keeps the longest wait.
  ASSERT_TRUE(link::open_computer_window(*app.computer_access()));
  QWebEnginePage* computer = app.own_windows().find(QStringLiteral("computer"))->page();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ready = eval_js(computer, QStringLiteral("typeof window.vellora === 'object'"));
        return ready && ready->toBool();
      },
      20000));
  eval_js(computer, QStringLiteral(R"JS(
    window.__waits = [];
    window.__asking = setInterval(() => {
      const asked = performance.now();
      window.vellora.invoke("desk_view").then(() => window.__waits.push(performance.now() - asked));
    }, 50);
    0)JS"));
  ASSERT_TRUE(wait_until(
      [&] { return eval_js(computer, QStringLiteral("window.__waits.length"))->toInt() >= 3; },
      10000));

  StallMeter meter;
  eval_js(computer, QStringLiteral("window.__waits = []; 0"));
  QElapsedTimer delivery;
  delivery.start();
  meter.start();
  eval_js(w.program->page(),
          QStringLiteral("window.__read = null; window.vellora.invoke('desk_read', {path: %1})"
                         ".then((v) => { window.__read = {ok: true, length: v.length, "
                         "tail: v.slice(-8)}; }, (e) => { window.__read = {ok: false, error: "
                         "String(e)}; }); 0")
              .arg(QString::fromStdString(nlohmann::json(file.string()).dump())));
  std::optional<QVariant> read;
  ASSERT_TRUE(wait_until(
      [&] {
        read = eval_js(w.program->page(), QStringLiteral("JSON.stringify(window.__read)"));
        return read && read->toString() != QStringLiteral("null");
      },
      120000));
  const qint64 stall = meter.stop();
  const qint64 took = delivery.elapsed();
  const auto waits_text = eval_js(computer, QStringLiteral("clearInterval(window.__asking), "
                                                           "JSON.stringify(window.__waits)"));
  ASSERT_TRUE(waits_text);
  const nlohmann::json waits = nlohmann::json::parse(waits_text->toString().toStdString());

  const nlohmann::json got = nlohmann::json::parse(read->toString().toStdString());
  ASSERT_EQ(got["ok"], true) << got.dump();
  // Base64 of 40 MiB of zero bytes: 4 characters for every 3 bytes, padded.
  EXPECT_EQ(got["length"], (mib40 + 2) / 3 * 4);
  EXPECT_EQ(got["tail"], "AAAAAA==");

  double longest_wait = 0;
  for (const auto& wait : waits) longest_wait = std::max(longest_wait, wait.get<double>());
  std::cout << "read answered in " << took << " ms; the window thread's longest stall: " << stall
            << " ms; desk_view answered " << waits.size() << " times, the longest wait "
            << longest_wait << " ms\n";
  // Generous margins for a loaded machine and the sanitizer build; the figures themselves are
  // printed above (an unloaded run stays within a frame).
  EXPECT_LT(stall, 250);
  EXPECT_LT(longest_wait, 250.0);
  EXPECT_FALSE(waits.empty());
}
