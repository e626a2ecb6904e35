/*
 * Checks how a device key is sealed and opened, and where the secret behind the seal comes from: a
 * keyring on the session bus, or a file when no keyring answers. The SealSecret tests share one
 * data folder, so each first removes or writes the secret file to start from a known state. The
 * case without a keyring runs in a child process with its own bus address, and its printed lines
 * are read back by the parent. The last test covers sealing on other threads, which wait while the
 * finder runs on the thread of its context object.
 */
#include "link/key_seal.hpp"
#include "platform/folders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <signal.h>
#include <sys/stat.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vellora::link::KeySeal;

namespace {

const QString identifier = QStringLiteral("com.example.link-test");

TEST(KeySeal, SealsOpensAndRefusesWhatItDidNotSeal) {
  const KeySeal seal = link_test::test_seal(1);
  const auto sealed = seal.seal("key-\"1\"");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with(vellora::link::sealed_prefix));
  EXPECT_EQ(sealed->find("key-"), std::string::npos);
  EXPECT_NE(*sealed, *seal.seal("key-\"1\""));  // a fresh nonce each time
  EXPECT_EQ(seal.open(*sealed), std::string("key-\"1\""));
  // Text without the seal's prefix is returned unchanged.
  EXPECT_EQ(seal.open("plain-key"), std::string("plain-key"));

  std::string tampered = *sealed;
  // Swaps the third character from the end for one sure to differ: an 'A' becomes 'B', anything
  // else becomes 'A'.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, std::string(vellora::link::sealed_prefix),
                                 std::string(vellora::link::sealed_prefix) + "!!"})
    EXPECT_FALSE(seal.open(bad)) << bad;
  EXPECT_FALSE(link_test::test_seal(2).open(*sealed));
  // A default-constructed seal has no secret, so it can neither seal nor open.
  EXPECT_FALSE(KeySeal().seal("k"));
  EXPECT_FALSE(KeySeal().open(*sealed));
}

QCoro::Task<void> find_secret(KeySeal& seal, QStringList& lines, bool& done) {
  auto finding = vellora::link::find_seal_secret(
      seal, identifier, vellora::platform::data_folder(identifier), QThreadPool::globalInstance(),
      [&lines](const QString& line) { lines << line; });
  co_await finding;
  done = true;
  QCoreApplication::exit(0);
}

// Finds the secret on this thread's event loop, at most 60 s.
QStringList find_now(KeySeal& seal) {
  QStringList lines;
  bool done = false;
  auto task = find_secret(seal, lines, done);
  // A search that finished without suspending has already set done, and its exit() found no loop
  // to end. Entering exec() then would sit out the full 60 s.
  if (!done) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(60000);
    QCoreApplication::exec();
  }
  EXPECT_TRUE(done);
  return lines;
}

fs::path secret_file() {
  return fs::path(vellora::platform::data_folder(identifier).toStdString()) /
         vellora::link::seal_secret_file;
}

// Runs with a session bus that does not exist: nothing answers for the keyring.
TEST(SealSecretChild, DISABLED_WithoutAKeyring) {
  // The variable is set by the parent test. Without it the case skips itself even when disabled
  // tests are run, since the bus could then be a real one.
  if (qEnvironmentVariable("LINK_TEST_NO_KEYRING") != QStringLiteral("1")) GTEST_SKIP();
  KeySeal seal;
  const QStringList lines = find_now(seal);
  ASSERT_TRUE(seal.ready());
  // The "line: " and "sealed: " prefixes are what the parent searches for in this output, so both
  // sides must change together.
  for (const QString& line : lines) std::printf("line: %s\n", qPrintable(line));
  std::printf("sealed: %s\n", seal.seal("device-key-in-child")->c_str());
}

TEST(SealSecret, WithoutAKeyringTheSecretLivesInAFileOnlyTheUserReads) {
  fs::remove(secret_file());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LINK_TEST_NO_KEYRING"), QStringLiteral("1"));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
             QStringLiteral("unix:path=") + QDir::tempPath() + QStringLiteral("/no-bus-here"));
  QString first_sealed;
  // The first run finds no file and has to create the secret; the second must pick up that same
  // one.
  for (int run = 0; run < 2; ++run) {
    const auto child =
        link_test::run_child_case(QStringLiteral("SealSecretChild.DISABLED_WithoutAKeyring"), env);
    ASSERT_EQ(child.status, 0) << child.output.toStdString();
    EXPECT_EQ(child.output.count(QStringLiteral("line: No keyring answered (")), 1)
        << child.output.toStdString();
    EXPECT_FALSE(child.output.contains(QStringLiteral("device-key-in-child")));
    const auto at = child.output.indexOf(QStringLiteral("sealed: "));
    ASSERT_GE(at, 0);
    // The marker "sealed: " is 8 characters long, so the value starts at + 8 and runs to the end
    // of its line.
    const QString sealed = child.output.mid(at + 8).section(QLatin1Char('\n'), 0, 0);
    if (run == 0) first_sealed = sealed;

    struct stat st {};
    ASSERT_EQ(::stat(secret_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The copy below has no bounds check of its own, so a file of another size must stop the test
    // here.
    ASSERT_EQ(st.st_size, 32);
    KeySeal from_file;
    KeySeal::Secret secret{};
    const std::string bytes = link_test::read_file(secret_file());
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    from_file.set_secret(secret);
    // The second start reads the first one's secret, so both seal with the same.
    EXPECT_EQ(from_file.open(first_sealed.toStdString()), std::string("device-key-in-child"));
    EXPECT_EQ(from_file.open(sealed.toStdString()), std::string("device-key-in-child"));
  }
}

// A real Secret Service on this test's own session bus, its login keyring unlocked.
class SecretService {
 public:
  // The password goes in through standard input, and closing the channel marks its end. The
  // service then counts as up once its name appears on the bus, polled every 50 ms for at most 30
  // s. On any failure m_pid stays 0 and running() is false.
  SecretService() {
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.start(QStringLiteral("gnome-keyring-daemon"),
                   {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!m_daemon.waitForStarted(30000)) return;
    m_daemon.write("test-password");
    m_daemon.closeWriteChannel();
    m_daemon.waitForFinished(30000);  // the daemon forks off and the starter ends
    auto* bus = QDBusConnection::sessionBus().interface();
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
      if (bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
        // The starter process has ended by now, so the bus is asked for the id of the process that
        // really owns the name.
        m_pid = bus->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
        return;
      }
      QThread::msleep(50);
    }
  }
  ~SecretService() {
    // The check for 0 matters: kill() with process id 0 would signal the test's whole process
    // group.
    if (m_pid != 0) ::kill(pid_t(m_pid), SIGTERM);
  }
  bool running() const { return m_pid != 0; }

 private:
  QProcess m_daemon;
  uint m_pid = 0;
};

TEST(SealSecret, ARealSecretServiceKeepsTheSecretAndNoFileIsMade) {
  fs::remove(secret_file());
  SecretService service;
  ASSERT_TRUE(service.running());
  KeySeal first;
  EXPECT_EQ(find_now(first), QStringList());
  ASSERT_TRUE(first.ready());
  const std::string sealed = *first.seal("device-key-in-keyring");
  // Another start finds the same secret in the keyring.
  KeySeal second;
  EXPECT_EQ(find_now(second), QStringList());
  EXPECT_EQ(second.open(sealed), std::string("device-key-in-keyring"));
  // The secret was shared through the keyring alone, so the file removed at the start must still
  // be absent.
  EXPECT_FALSE(fs::exists(secret_file()));
}

// A key sealed while no keyring answered (the secret in the file) still opens on a later start
// whose keyring answers but holds no secret yet.
TEST(SealSecret, AKeyringThatAnswersLaterKeepsUsingTheSecretInTheFile) {
  const KeySeal earlier = link_test::test_seal(3);
  KeySeal::Secret secret{};
  // Must be the same number as given to test_seal above, so that the file holds the very secret
  // that sealed the key.
  secret.fill(3);
  link_test::write_file(secret_file(),
                        std::string(reinterpret_cast<const char*>(secret.data()), secret.size()));
  fs::permissions(secret_file(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string sealed = *earlier.seal("device-key-sealed-by-the-file");
  SecretService service;
  ASSERT_TRUE(service.running());
  KeySeal later;
  EXPECT_EQ(find_now(later), QStringList());
  ASSERT_TRUE(later.ready());
  // Opening succeeds only if the search took the secret from the file; a newly made one could not
  // open this text.
  EXPECT_EQ(later.open(sealed), std::string("device-key-sealed-by-the-file"));
}

}  // namespace

namespace {

// Finishes without suspending. The counter is a plain int, which works because the finder runs on
// the test's own thread, where it is also read.
QCoro::Task<void> give_secret(KeySeal& seal, int& searches) {
  ++searches;
  KeySeal::Secret secret{};
  secret.fill(5);
  seal.set_secret(secret);
  co_return;
}

TEST(KeySeal, ASealOnAPoolThreadHasTheSecretFoundOnTheFindersThreadOnce) {
  KeySeal seal;
  int searches = 0;
  QObject context;
  seal.set_finder(&context, [&searches](KeySeal& s) { return give_secret(s, searches); });
  // On the finder's own thread nothing waits: without a secret, sealing fails at once.
  EXPECT_FALSE(seal.seal("k"));
  EXPECT_EQ(searches, 0);

  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // its own element.
  std::vector<std::expected<std::string, QString>> sealed(4);
  std::vector<std::thread> threads;
  std::atomic<int> finished = 0;
  for (auto& one : sealed)
    threads.emplace_back([&seal, &one, &finished] {
      one = seal.seal("device-key");
      ++finished;
    });
  QDeadlineTimer deadline(60000);
  // The four threads wait for a finder that needs this thread's event loop. Joining them without
  // processing events first would leave both sides waiting for each other.
  while (finished < 4 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  for (auto& thread : threads) thread.join();
  // Four seals that all lacked the secret share a single search.
  EXPECT_EQ(searches, 1);
  for (const auto& one : sealed) {
    ASSERT_TRUE(one);
    EXPECT_EQ(link_test::test_seal(5).open(*one), std::string("device-key"));
  }

  KeySeal stopped;
  stopped.set_finder(&context, [&searches](KeySeal& s) { return give_secret(s, searches); });
  stopped.stop_finding();
  // After stop_finding() a seal on another thread must fail at once. This thread goes straight
  // into join() and processes no events, so a seal that still waited for the finder would hang the
  // test.
  std::thread late([&stopped] { EXPECT_FALSE(stopped.seal("k")); });
  late.join();
}

}  // namespace
