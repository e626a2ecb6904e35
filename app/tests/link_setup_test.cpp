// Set-up loads computer.json into the Desk once the sealing secret is found.
#include "link/computer_json.hpp"
#include "platform/folders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

using namespace vellora;

namespace {

void write_computer_json(const QByteArray& bytes) {
  const QString folder = platform::data_folder(test::test_config().identifier);
  QDir().mkpath(folder);
  QFile file(folder + QStringLiteral("/computer.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

std::optional<desk::Saved> saved_of(vellora::App& app) {
  auto guard = app.station().desk->lock();
  if (!guard) return std::nullopt;
  return (*guard)->saved;
}

// A link's base in these files: a free port of the test's own, where nothing answers, so the
// loaded link's loop never reaches a workspace someone else runs (the development one on 8792).
QByteArray own_base() {
  return QStringLiteral("http://127.0.0.1:%1").arg(test::free_port()).toUtf8();
}

TEST(LinkSetUp, LoadsTheRecordAndWritesAPlainKeySealedAtTheNextSave) {
  test::TempXdg xdg;
  write_computer_json(R"({"link": {"base": ")" + own_base() + R"(", "id": "c1", "name": "PC",
                          "key": "plain-device-key"}, "chosen": true})");
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(test::free_port())});
  ASSERT_TRUE(program.ready);
  vellora::App& app = *program.app;
  ASSERT_TRUE(test::wait_until([&] { return saved_of(app) && saved_of(app)->link; }, 30000));
  EXPECT_EQ(saved_of(app)->link->key, "plain-device-key");
  EXPECT_TRUE(saved_of(app)->chosen);
  // A plain key needs no secret to be read; the save, on the pool, has the secret looked up.
  EXPECT_FALSE(app.key_seal()->ready());
  auto save = [&app] {
    return link::save_computer_json(*app.station().desk, test::test_config().identifier,
                                    *app.key_seal());
  };
  QFuture<std::expected<void, QString>> saving = QtConcurrent::run(app.pool(), save);
  ASSERT_TRUE(test::wait_until([&] { return saving.isFinished(); }, 60000));
  ASSERT_TRUE(saving.result()) << saving.result().error().toStdString();
  EXPECT_TRUE(app.key_seal()->ready());
  const auto path = link::computer_json_path(test::test_config().identifier);
  ASSERT_TRUE(path);
  QFile saved(QString::fromStdString(path->string()));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray text = saved.readAll();
  EXPECT_FALSE(text.contains("plain-device-key"));
  EXPECT_TRUE(text.contains(link::sealed_prefix));
  for (const QString& line : program.link_lines) EXPECT_FALSE(line.contains("plain-device-key"));
  // The web view's profile keeps to its own sub-folder of the data folder.
  EXPECT_EQ(app.profile()->persistentStoragePath(),
            platform::data_folder(test::test_config().identifier) + QStringLiteral("/web"));
}

TEST(LinkSetUp, AFileThatDoesNotParsePrintsOneLineAndOpensNothing) {
  test::TempXdg xdg;
  write_computer_json(R"({"link": {"base": ")" + own_base() + R"("}})");
  test::Program program({QStringLiteral("--url=http://127.0.0.1:%1").arg(test::free_port())});
  ASSERT_TRUE(program.ready);
  const QString expected =
      QStringLiteral("computer.json can't be read, so nothing is open: missing field `id`");
  ASSERT_TRUE(test::wait_until([&] { return program.link_lines.contains(expected); }, 30000))
      << program.link_lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(saved_of(*program.app), desk::Saved{});
}

}  // namespace
