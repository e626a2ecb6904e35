// The updater against a local HTTPS feed: a certificate authority made for this test alone
// (trusted only by the updater's TLS settings), a release key made with the minisign command,
// and a program file in a temporary folder standing in for the running executable.
#include "core/updater.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

namespace vellora::updates {
namespace {

constexpr auto kRunning = "0.2.1";
// What SetUp() writes as the installed program, and what expect_untouched() compares with after an
// update that must change nothing.
const QByteArray kOldProgram = "#!/bin/sh\necho old\n";

// Runs a tool to completion within a bounded time; fails the test otherwise.
QByteArray run(const QString& program, const QStringList& args, const QString& folder) {
  QProcess process;
  process.setWorkingDirectory(folder);
  // A tool that prompts reads end of file at once and doesn't sit waiting for input until the time
  // limit.
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(program, args);
  const bool done = process.waitForFinished(20'000);
  EXPECT_TRUE(done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
      << program.toStdString() << " " << args.join(u' ').toStdString() << ": "
      << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

// A file that can't be opened reads as empty, so a missing program shows up as a failed comparison
// with its expected bytes.
QByteArray read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT macros need a function returning void, and on failure they leave only this helper:
// the calling test goes on. The file is flushed and closed when the function returns, so a tool
// started afterwards sees all the bytes.
void write(const QString& path, QByteArrayView bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes.data(), bytes.size()), bytes.size());
}

// Runs the event loop until `task` finishes. Every transfer has its own time limit, so the outer
// limit only stops a test that would otherwise hang.
template <class T>
T wait(QCoro::Task<T> task) {
  // Starts empty, so T needs no default constructor, and having a value also tells whether the
  // task has finished.
  std::optional<T> result;
  QEventLoop loop;
  auto done = task.then([&](auto&& value) {
    result.emplace(std::forward<decltype(value)>(value));
    loop.quit();
  });
  // The loop is the timer's context object, so the timer can't fire once this function has
  // returned. It aborts the whole run because there would be no T to return.
  QTimer::singleShot(std::chrono::seconds(30), &loop, [] {
    ADD_FAILURE() << "the updater did not finish in time";
    std::abort();
  });
  // The task may have finished before this point. Its quit() then had no running loop to stop, and
  // entering the loop now would wait until the timer aborts.
  if (!result) loop.exec();
  return std::move(*result);
}

// One canned answer of the feed. Tests fill the first four fields by position, as in {200, body,
// {}, -1}, so their order matters; the later fields are set by name.
struct Reply {
  int status = 200;
  QByteArray body;
  QByteArray location;    // for redirects
  // Any negative value sends the whole body.
  qsizetype cut_at = -1;  // announce the whole body but close after this many bytes
  bool silent = false;    // never answer
  // The Content-Length header: the body's size unless given; none when negative.
  std::optional<qint64> announce = std::nullopt;
  // Doesn't remove the Content-Length header by itself: with `announce` unset or not negative,
  // both headers are sent.
  bool chunked = false;                  // send the body in chunked transfer encoding
  std::chrono::milliseconds trickle{0};  // send the body a byte at a time at this pace
};

// A TLS server that, while `stall` is set, takes connections and never answers their handshake,
// as a captive portal or a stalled proxy does.
class StallingServer : public QSslServer {
 public:
  // Looked at when a connection arrives. Clearing it changes later connections only; those already
  // held stay unanswered.
  bool stall = false;

 protected:
  void incomingConnection(qintptr descriptor) override {
    if (!stall) {
      QSslServer::incomingConnection(descriptor);
      return;
    }
    // The socket keeps the TCP connection open, so the client sees it accepted but gets no TLS
    // answer. It is never queued as a pending connection, so Feed doesn't see it, and as a child
    // of the server it is deleted with it.
    auto* held = new QTcpSocket(this);
    held->setSocketDescriptor(descriptor);
  }
};

// A minimal HTTPS/1.1 server: one request per connection, answers from a fixed table.
class Feed {
 public:
  // Port 0 lets the system pick a free port, which base() reads back, so tests running side by
  // side don't collide. The signal used fires when a connection enters the pending queue, which
  // for QSslServer is after its handshake, and the handler then empties that queue.
  explicit Feed(const QSslConfiguration& tls) {
    m_server.setSslConfiguration(tls);
    QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) serve(socket);
    });
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
  }

  // The scheme changes only the text of the address. With "http" it names the same port, which
  // still speaks TLS, so such an address serves to test that it is refused.
  QString base(const char* scheme = "https") const {
    return QString::fromLatin1(scheme) + QStringLiteral("://127.0.0.1:") +
           QString::number(m_server.serverPort());
  }
  void set(const QString& path, Reply reply) { m_replies.insert(path, std::move(reply)); }
  // Counts request heads that arrived in full, including those answered with 404 or with silence.
  // A connection that never gets through its handshake adds nothing, so zero means that no request
  // reached the feed.
  int requests() const { return m_requests; }
  // Whether new connections get no answer to their handshake.
  void stall_handshakes(bool stall) { m_server.stall = stall; }

 private:
  void serve(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A request may arrive in several pieces. They are gathered in a property of the socket until
    // the blank line that ends the head, and nothing is answered before that.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
      QByteArray request = socket->property("request").toByteArray() + socket->readAll();
      socket->setProperty("request", request);
      if (!request.contains("\r\n\r\n")) return;
      ++m_requests;
      // The first line of a request, such as "GET /latest.json HTTP/1.1", splits into three parts,
      // the second being the path.
      const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
      const QString path = line.size() > 1 ? QString::fromLatin1(line[1]) : QString();
      const Reply reply = m_replies.value(path, Reply{404, "missing", {}, -1});
      // The socket stays open without a byte sent, so the client has to give up by its own time
      // limit.
      if (reply.silent) return;
      QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
      // Taken from the full body, not the part that is sent. With cut_at at 150000 and a body of
      // 300000 bytes, the head promises 300000 and the connection closes halfway.
      const qint64 length = reply.announce.value_or(reply.body.size());
      if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
      if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
      if (!reply.location.isEmpty()) head += "Location: " + reply.location + "\r\n";
      head += "Connection: close\r\n\r\n";
      const QByteArray body = reply.cut_at < 0 ? reply.body : reply.body.left(reply.cut_at);
      if (reply.trickle.count() > 0) {
        socket->write(head);
        trickle(socket, body, reply.trickle);
        return;
      }
      if (reply.chunked) {
        // The whole body goes out as one chunk with its size in hexadecimal, such as 10400 for
        // 66560 bytes, followed by the zero chunk that marks the end. The client can thus tell
        // that the body is complete without a length.
        socket->write(head + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n");
      } else {
        socket->write(head + body);
      }
      // Closes only after the queued bytes are written. The disconnected signal then deletes the
      // socket.
      socket->disconnectFromHost();
    });
  }

  // Sends `body` one byte per `pace`, then closes.
  static void trickle(QTcpSocket* socket, const QByteArray& body, std::chrono::milliseconds pace) {
    // A child of the socket, so it stops and goes away with it when the client gives up early.
    auto* timer = new QTimer(socket);
    // Held through a pointer because the handler captures by value and is not mutable, so it
    // couldn't advance a plain counter.
    auto sent = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, sent] {
      if (*sent >= body.size()) {
        timer->stop();
        socket->disconnectFromHost();
        return;
      }
      socket->write(body.mid((*sent)++, 1));
    });
    timer->start(pace);
  }

  StallingServer m_server;
  QHash<QString, Reply> m_replies;
  int m_requests = 0;
};

class UpdaterTest : public testing::Test {
 protected:
  // Runs once for the whole suite, since starting the tools is slow; the tests share the resulting
  // files. The order matters: the authority has to exist before it can sign the server's request,
  // and the extension file must be written before the signing step reads it.
  static void SetUpTestSuite() {
    s_keys = new QTemporaryDir();
    const QString dir = s_keys->path();
    const QString openssl = QStringLiteral("openssl");
    // Shared by both certificate requests. -nodes leaves the private keys unencrypted, so openssl
    // asks for no passphrase and QSslKey can load the key without one.
    const QStringList ec = {
        QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    run(openssl,
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                        QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=Update test CA")},
        dir);
    run(openssl,
        QStringList{QStringLiteral("req")} + ec +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                        QStringLiteral("-out"), QStringLiteral("server.csr"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
        dir);
    // The feed is reached by IP address, and a TLS client matches an address against the IP
    // entries of subjectAltName. With the address in the common name alone, the host check would
    // fail.
    write(dir + QStringLiteral("/ext.cnf"),
          "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run(openssl,
        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
         QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
         QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
         QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("ext.cnf")},
        dir);
    make_key(QStringLiteral("release"));
  }

  static void TearDownTestSuite() {
    // Deleting the object also removes the folder and the keys in it from the disk.
    delete s_keys;
    s_keys = nullptr;
  }

  // The trusted comment of a release of `version` for this platform.
  static QString stated(const QString& version) {
    return QStringLiteral("version:") + version + QStringLiteral(" platform:linux-x86_64");
  }
  static QString stated(const char* version) { return stated(QString::fromLatin1(version)); }

  static QString key_path(const QString& name) { return s_keys->path() + u'/' + name; }

  static void make_key(const QString& name) {
    // A pair that already exists is kept, so signatures made with it go on matching its public
    // key.
    if (QFile::exists(key_path(name + QStringLiteral(".pub")))) return;
    // -W makes a key without a password; otherwise minisign would ask for one, here and at each
    // signing.
    run(QStringLiteral("minisign"),
        {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
         name + QStringLiteral(".pub"), QStringLiteral("-s"), name + QStringLiteral(".key")},
        s_keys->path());
  }

  // The minisign signature file of `bytes` with `comment` as its trusted comment.
  QByteArray sign(QByteArrayView bytes, const QString& comment,
                  const QString& key = QStringLiteral("release"), bool legacy = false) {
    // The file lies in the folder that also holds the program, and minisign writes its signature
    // beside it.
    const QString file = m_dir.filePath(QStringLiteral("to-sign"));
    write(file, bytes);
    QStringList args = {QStringLiteral("-S"),
                        QStringLiteral("-s"),
                        key_path(key + QStringLiteral(".key")),
                        QStringLiteral("-m"),
                        file,
                        QStringLiteral("-t"),
                        comment};
    if (legacy) args << QStringLiteral("-l");
    run(QStringLiteral("minisign"), args, m_dir.path());
    const QByteArray signature = read(file + QStringLiteral(".minisig"));
    // Both files must go, as the tests list this folder and expect to find nothing but the program
    // in it.
    QFile::remove(file);
    QFile::remove(file + QStringLiteral(".minisig"));
    return signature;
  }

  // Runs before each test, giving it a feed and a program file of its own, while the certificates
  // and keys come from the suite's shared folder.
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificate(QSslCertificate(read(key_path(QStringLiteral("server.crt")))));
    server.setPrivateKey(QSslKey(read(key_path(QStringLiteral("server.key"))), QSsl::Ec));
    m_feed = std::make_unique<Feed>(server);
    m_program = m_dir.filePath(QStringLiteral("vellora"));
    write(m_program, kOldProgram);
    // A newly written file has no execute permission. The mode is also checked after an install,
    // which must leave it at 0755.
    ASSERT_EQ(::chmod(QFile::encodeName(m_program).constData(), 0755), 0);
  }

  // Returns a fresh configuration on each call, so a test can change its copy without affecting
  // another. Left unchanged, it makes an update from the local feed succeed once a valid newer
  // release is published.
  UpdaterConfig config(const QString& feed_scheme = QStringLiteral("https")) const {
    UpdaterConfig c;
    c.feed =
        QUrl(m_feed->base(feed_scheme.toLatin1().constData()) + QStringLiteral("/latest.json"));
    // The whole public key file is encoded, its comment line included, not just the key within it.
    c.pubkey = read(key_path(QStringLiteral("release.pub"))).toBase64();
    c.running_version = QString::fromLatin1(kRunning);
    c.executable = m_program;
    c.platform = QStringLiteral("linux-x86_64");
    c.tls = QSslConfiguration::defaultConfiguration();
    // Replaces the system's authorities in this configuration with the test's own. The feed's
    // certificate would otherwise be refused, as no system authority signed it.
    c.tls.setCaCertificates({QSslCertificate(read(key_path(QStringLiteral("ca.crt"))))});
    c.no_progress = std::chrono::seconds(5);
    return c;
  }

  // Publishes a release: the manifest, and the file served as `served` (the signed bytes
  // unless a test tampers with them).
  void publish(const QString& version, const QByteArray& signature, const QByteArray& served,
               qsizetype cut_at = -1) {
    // The manifest carries the entire signature file in base64. Signature and served bytes come in
    // separately, so a test can make them disagree.
    QJsonObject file{
        {QStringLiteral("url"), m_feed->base() + QStringLiteral("/vellora-") + version},
        {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
    set_manifest(version, file);
    m_feed->set(QStringLiteral("/vellora-") + version, {200, served, {}, cut_at});
  }

  // The feed's latest.json offering `file` for this platform.
  void set_manifest(const QString& version, const QJsonObject& file) {
    const QJsonObject manifest{
        {QStringLiteral("version"), version},
        {QStringLiteral("notes"), QStringLiteral("Fixes")},
        {QStringLiteral("platforms"), QJsonObject{{QStringLiteral("linux-x86_64"), file}}}};
    // The manifest has one fixed path, so publishing again replaces the previous offer. Files of
    // earlier versions stay available under their own paths.
    m_feed->set(QStringLiteral("/latest.json"), {200, QJsonDocument(manifest).toJson(), {}, -1});
  }

  // Answers `path` with a redirect to `to` on plain http.
  void redirect_to_http(const QString& path, const QString& to) {
    m_feed->set(path, {302, {}, (m_feed->base("http") + to).toLatin1(), -1});
  }

  enum class Result { NoUpdate, Failed, Installed };
  // The error is empty unless the result is Failed.
  struct Outcome {
    Result result;
    QString error;
  };

  // What the shell does: check, download at once, install on request.
  Outcome update(const UpdaterConfig& c) {
    Updater updater(c);
    // Two layers to unpack: the outer one holds an error if the check failed, and the inner one is
    // empty if the check worked but found nothing newer.
    auto found = wait(updater.check());
    if (!found) return {Result::Failed, found.error()};
    if (!*found) return {Result::NoUpdate, {}};
    auto verified = wait(updater.download(**found));
    if (!verified) return {Result::Failed, verified.error()};
    // The replaced program returned by the install is dropped at the end of this statement. A test
    // that wants to put it back has to call the steps itself.
    if (auto installed = updater.install(*verified); !installed) {
      return {Result::Failed, installed.error()};
    }
    return {Result::Installed, {}};
  }

  // Hidden files are listed too, because a waiting release has a name starting with a dot, such as
  // ".vellora.update-Ab12Cd", and would otherwise go unnoticed.
  void expect_untouched() const {
    EXPECT_EQ(read(m_program), kOldProgram);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("vellora")});
  }

  static inline QTemporaryDir* s_keys = nullptr;
  QTemporaryDir m_dir;
  std::unique_ptr<Feed> m_feed;
  QString m_program;
  // A program for this machine: the start of this test's own file, padded.
  const QByteArray m_release = [] {
    // Real executable content gives the release a valid header for this machine, which the updater
    // checks. At most 200000 bytes are read, and with 100000 bytes of padding the release comes to
    // 300000, the size that some expected error texts contain.
    QFile self(QStringLiteral("/proc/self/exe"));
    QByteArray bytes = self.open(QIODevice::ReadOnly) ? self.read(200'000) : QByteArray();
    return bytes + QByteArray(100'000, '\x7f');
  }();
};

// The trusted comment has its tokens separated by tabs here, where stated() uses spaces; both
// forms must be accepted.
TEST_F(UpdaterTest, InstallsExactlyTheSignedBytes) {
  publish(QStringLiteral("0.3.0"),
          sign(m_release, QStringLiteral("timestamp:1\tversion:0.3.0\tplatform:linux-x86_64")),
          m_release);
  const Outcome outcome = update(config());
  ASSERT_EQ(outcome.result, Result::Installed) << outcome.error.toStdString();
  EXPECT_EQ(read(m_program), m_release);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(m_program).constData(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an install that
  // added one of those would fail here as well.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("vellora")});
}

// An install holds on to the program it replaced, with nothing of it beside the new one, and can
// put it back in place (as when the new one can't be started).
TEST_F(UpdaterTest, TheReplacedProgramCanBePutBack) {
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  // The steps are called one by one, not through update(), because the object returned by
  // install() must stay alive until put_back() is called on it.
  Updater updater(config());
  auto found = wait(updater.check());
  // The first condition says that the check worked, the second that it offers a release. Both are
  // needed before the release is passed on to the download.
  ASSERT_TRUE(found && *found);
  auto verified = wait(updater.download(**found));
  ASSERT_TRUE(verified) << verified.error().toStdString();
  const auto replaced = updater.install(*verified);
  ASSERT_TRUE(replaced && *replaced) << replaced.error().toStdString();
  EXPECT_EQ(read(m_program), m_release);
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("vellora")});

  // Restores content and permissions: the old bytes and the 0755 mode are back, and the new
  // release leaves no file behind.
  const auto back = (*replaced)->put_back();
  ASSERT_TRUE(back) << back.error().toStdString();
  expect_untouched();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(m_program).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, ReplacesTheRealFileBehindALink) {
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  const QString link = m_dir.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(m_program, link));
  UpdaterConfig c = config();
  c.executable = link;
  ASSERT_EQ(update(c).result, Result::Installed);
  // Renaming a new file onto the configured path would have replaced the link itself and left the
  // real program old. The link must still be one, with the new bytes in the file it points to.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(read(m_program), m_release);
}

TEST_F(UpdaterTest, ReplacesAProgramThatIsRunning) {
  // QFile::copy doesn't overwrite an existing file, so the script from SetUp() has to go first.
  QFile::remove(m_program);
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), m_program));
  ASSERT_EQ(::chmod(QFile::encodeName(m_program).constData(), 0755), 0);
  QProcess running;
  // Linux refuses to open a running executable for writing, so the install can succeed here only
  // if it swaps in a new file and doesn't rewrite the old one.
  running.start(m_program, {QStringLiteral("20")});
  ASSERT_TRUE(running.waitForStarted(5'000));
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  const Outcome outcome = update(config());
  // Stopped before the result is asserted, since a failed ASSERT leaves the test at once.
  running.kill();
  running.waitForFinished(5'000);
  ASSERT_EQ(outcome.result, Result::Installed) << outcome.error.toStdString();
  EXPECT_EQ(read(m_program), m_release);
}

TEST_F(UpdaterTest, NoNewerReleaseLeavesTheProgramAlone) {
  // The running version itself, an older one, a pre-release of the running one, and the running
  // one with build metadata, which ordering ignores.
  for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc.1", "0.2.1+rebuilt"}) {
    SCOPED_TRACE(version);
    const QString v = QString::fromLatin1(version);
    // Signature, comment and bytes are all valid, so the version alone can be the reason for not
    // updating.
    publish(v, sign(m_release, stated(v)), m_release);
    const Outcome outcome = update(config());
    EXPECT_EQ(outcome.result, Result::NoUpdate) << outcome.error.toStdString();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, EveryBrokenCheckLeavesTheProgramAlone) {
  // One way to break an update. `prepare` sets up the feed, `adjust` optionally changes the
  // configuration, and the error words show that the intended check failed and not some other one.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* error;  // words the failure must contain
    std::function<void(UpdaterConfig&)> adjust = {};
  };
  const QString version = QStringLiteral("0.3.0");
  // A valid signature of the untouched release. Cases that break something other than the
  // signature reuse it, so the signature can't be what fails.
  const QByteArray good = sign(m_release, stated("0.3.0"));
  make_key(QStringLiteral("other"));
  // A release for another machine: this machine's program with another machine number.
  QByteArray other_machine = m_release;
  // Byte 18 is where the machine number starts in an ELF header. Only this byte changes and the
  // result is signed afresh, so the file passes the signature check and fails for its machine
  // alone.
  other_machine[18] = char(other_machine[18] == 62 ? 183 : 62);  // x86-64 <-> AArch64
  const QByteArray text_file = "@echo off\r\nrem VELLORA 0.3.0 setup\r\n";
  // Well below the 300000 bytes of the release, so the limit is hit without serving a huge file.
  const auto limit_release = [](UpdaterConfig& c) { c.release_limit = 100'000; };
  const Case cases[] = {
      {"another platform's release",
       [&] {
         publish(version, sign(m_release, QStringLiteral("version:0.3.0 platform:windows-x86_64")),
                 m_release);
       },
       "does not state platform linux-x86_64"},
      {"signature stating no platform",
       [&] { publish(version, sign(m_release, QStringLiteral("version:0.3.0")), m_release); },
       "does not state platform linux-x86_64"},
      {"signed file that is not a program",
       [&] { publish(version, sign(text_file, stated("0.3.0")), text_file); },
       "not a program for this computer"},
      {"signed program for another machine",
       [&] { publish(version, sign(other_machine, stated("0.3.0")), other_machine); },
       "not a program for this computer"},
      {"body shorter than its Content-Length, delivered complete",
       [&] {
         // publish() comes first because it sets the manifest and a normal file answer; the broken
         // answer then replaces the latter. With chunked encoding HTTP ignores the stated length,
         // so the transfer itself ends well, and the updater has to notice that 150000 bytes are
         // fewer than the 300000 announced.
         publish(version, good, m_release);
         Reply shorter{200, m_release.left(m_release.size() / 2), {}, -1};
         shorter.announce = m_release.size();
         shorter.chunked = true;
         m_feed->set(QStringLiteral("/vellora-0.3.0"), shorter);
       },
       "the release file was cut short (150000 of 300000 bytes)"},
      {"manifest announced over its limit",
       [&] {
         // One KiB over the limit, and stated in the Content-Length header.
         m_feed->set(QStringLiteral("/latest.json"), {200, QByteArray(65 * 1024, ' '), {}, -1});
       },
       "the update feed is larger than 64 KiB"},
      {"manifest over its limit without a length",
       [&] {
         // With no length to go by, the limit can be enforced only by counting the bytes as they
         // arrive.
         Reply endless{200, QByteArray(65 * 1024, ' '), {}, -1};
         endless.announce = -1;
         endless.chunked = true;
         m_feed->set(QStringLiteral("/latest.json"), endless);
       },
       "the update feed is larger than 64 KiB"},
      {"release announced over its limit", [&] { publish(version, good, m_release); },
       "the release file is larger than 100000 bytes", limit_release},
      {"release over its limit without a length",
       [&] {
         publish(version, good, m_release);
         Reply endless{200, m_release, {}, -1};
         endless.announce = -1;
         endless.chunked = true;
         m_feed->set(QStringLiteral("/vellora-0.3.0"), endless);
       },
       "the release file is larger than 100000 bytes", limit_release},
      {"tampered file",
       [&] {
         // A changed byte leaves the size as it was, so the length checks can't catch it and the
         // signature must.
         QByteArray tampered = m_release;
         tampered[tampered.size() / 2] = 'X';
         publish(version, good, tampered);
       },
       "does not match its signature"},
      {"edited trusted comment",
       [&] {
         // Only the comment's text changes. Minisign signs the comment together with the file's
         // signature, so the file still verifies while the comment doesn't.
         QByteArray edited = good;
         edited.replace("platform:linux-x86_64", "platform:linux-x86_64 ok");
         publish(version, edited, m_release);
       },
       "trusted comment was altered"},
      {"wrong key",
       [&] {
         // A well-formed signature with the right comment, made with a key that the configuration
         // doesn't hold.
         publish(version, sign(m_release, stated("0.3.0"), QStringLiteral("other")), m_release);
       },
       "not the update key"},
      {"signature of an older release offered as newer",
       [&] { publish(version, sign(m_release, stated("0.2.0")), m_release); },
       "does not state version 0.3.0"},
      {"legacy signature",
       [&] {
         publish(version, sign(m_release, stated("0.3.0"), QStringLiteral("release"), true),
                 m_release);
       },
       "legacy form"},
      {"truncated download", [&] { publish(version, good, m_release, m_release.size() / 2); },
       "the release file could not be downloaded"},
      {"unsigned manifest",
       [&] {
         // The file entry has an address but no signature. The file is served all the same, so a
         // missing file can't be the cause of the failure.
         set_manifest(version,
                      {{QStringLiteral("url"), m_feed->base() + QStringLiteral("/vellora-0.3.0")}});
         m_feed->set(QStringLiteral("/vellora-0.3.0"), {200, m_release, {}, -1});
       },
       "has no signature"},
      {"unparsable manifest",
       [&] {
         m_feed->set(QStringLiteral("/latest.json"), {200, "{\"version\": \"0.3.0\",", {}, -1});
       },
       "not a JSON object"},
      {"unparsable version",
       [&] { publish(QStringLiteral("0.3"), sign(m_release, stated("0.3")), m_release); },
       "not a semantic version"},
      {"no file for this platform",
       [&] {
         m_feed->set(QStringLiteral("/latest.json"),
                     {200, R"({"version":"0.3.0","platforms":{}})", {}, -1});
       },
       "no file for linux-x86_64"},
      {"feed missing",
       [&] {
         m_feed->set(QStringLiteral("/latest.json"), {404, "gone", {}, -1});
       },
       "status 404"},
      {"redirect to plain http",
       [&] {
         // A valid release waits behind the redirect, so following it to plain http is the one
         // thing that can be refused.
         publish(version, good, m_release);
         redirect_to_http(QStringLiteral("/moved.json"), QStringLiteral("/latest.json"));
       },
       "Insecure redirect"},
      {"release file redirected to plain http",
       [&] {
         // The order matters: the redirect uses the release's own path and replaces the answer
         // that publish() stored there.
         publish(version, good, m_release);
         redirect_to_http(QStringLiteral("/vellora-0.3.0"), QStringLiteral("/elsewhere"));
       },
       "Insecure redirect"},
      {"release file on plain http",
       [&] {
         set_manifest(
             version,
             {{QStringLiteral("url"), m_feed->base("http") + QStringLiteral("/vellora-0.3.0")},
              {QStringLiteral("signature"), QString::fromLatin1(good.toBase64())}});
       },
       "no https address"},
      {"signature that is not a minisign signature",
       [&] { publish(version, "untrusted comment: x\nnot a signature\n", m_release); },
       "not a minisign signature"},
  };
  // The cases share one feed and one program. Each case sets the answers it depends on, and the
  // program is compared after each, so a change shows up under the case that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    UpdaterConfig cfg = config();
    // config() points at /latest.json, while this case has to start from the address that
    // redirects.
    if (std::string_view(c.what) == "redirect to plain http") {
      cfg.feed = QUrl(m_feed->base() + QStringLiteral("/moved.json"));
    }
    if (c.adjust) c.adjust(cfg);
    const Outcome outcome = update(cfg);
    EXPECT_EQ(outcome.result, Result::Failed);
    EXPECT_TRUE(outcome.error.contains(QString::fromLatin1(c.error)))
        << outcome.error.toStdString();
    EXPECT_FALSE(outcome.error.isEmpty());
    expect_untouched();
  }
}

TEST_F(UpdaterTest, PlainHttpFeedIsNeverAsked) {
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  const Outcome outcome = update(config(QStringLiteral("http")));
  EXPECT_EQ(outcome.result, Result::Failed);
  EXPECT_TRUE(outcome.error.startsWith(QStringLiteral("the update feed must be an https address")))
      << outcome.error.toStdString();
  // No request arrived, so the address was refused up front. The error text confirms it, since a
  // connection that was tried and failed would report something else.
  EXPECT_EQ(m_feed->requests(), 0);
  expect_untouched();
}

TEST_F(UpdaterTest, SilentFeedTimesOut) {
  Reply silent;
  silent.silent = true;
  m_feed->set(QStringLiteral("/latest.json"), silent);
  UpdaterConfig c = config();
  // Short, so that the test ends quickly; the expected message repeats the value. The 1 KiB in it
  // comes from the default for progress_bytes, which this test leaves alone.
  c.no_progress = std::chrono::milliseconds(300);
  const Outcome outcome = update(c);
  EXPECT_EQ(outcome.result, Result::Failed);
  EXPECT_EQ(outcome.error,
            QStringLiteral("the update feed timed out: less than 1 KiB arrived in 300 ms"));
  expect_untouched();
}

// A check that failed on a connection stuck in its handshake leaves nothing that holds up the next
// one: once the same address answers, the next check of the same updater gets through.
TEST_F(UpdaterTest, StuckHandshakeDoesNotHoldUpTheNextCheck) {
  // Offers the running version, so a check that gets through ends with no error and no release.
  publish(QStringLiteral("0.2.1"), sign(m_release, stated("0.2.1")), m_release);
  UpdaterConfig c = config();
  // Any byte of an answer is progress, so only a transfer that gets nothing at all in the window
  // (as one stuck in its handshake) fails, however slowly this machine makes its handshakes.
  c.no_progress = std::chrono::seconds(5);
  c.progress_bytes = 1;
  Updater updater(c);
  m_feed->stall_handshakes(true);
  const auto stuck = wait(updater.check());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            QStringLiteral("the update feed timed out: less than 1 bytes arrived in 5 s"));

  m_feed->stall_handshakes(false);
  // The second pass shows that the updater can also be used again after a check that succeeded.
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    const auto found = wait(updater.check());
    ASSERT_TRUE(found) << found.error().toStdString();
    EXPECT_FALSE(*found);
  }
  expect_untouched();
}

TEST_F(UpdaterTest, UntrustedCertificateIsRefused) {
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  UpdaterConfig c = config();
  // With no authorities left, the server's certificate leads to nothing the updater accepts,
  // although the feed and the release are otherwise valid.
  c.tls.setCaCertificates({});
  const Outcome outcome = update(c);
  EXPECT_EQ(outcome.result, Result::Failed);
  EXPECT_TRUE(outcome.error.startsWith(QStringLiteral("the update feed could not be downloaded")))
      << outcome.error.toStdString();
  expect_untouched();
}

TEST_F(UpdaterTest, ProgramFileThatIsNotWritableFailsClearly) {
  publish(QStringLiteral("0.3.0"), sign(m_release, stated("0.3.0")), m_release);
  // Removes write permission from the program file only. The check and the download must still
  // succeed, and the refusal has to come from the install.
  ASSERT_EQ(::chmod(QFile::encodeName(m_program).constData(), 0555), 0);
  Updater updater(config());
  auto found = wait(updater.check());
  ASSERT_TRUE(found && *found);
  auto verified = wait(updater.download(**found));
  ASSERT_TRUE(verified) << verified.error().toStdString();
  // File modes don't bind root, so as root the install runs in a child that has become the
  // unprivileged "nobody": only the mode stops it. The child reports the error through a pipe.
  ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child gets copies of the updater and the verified release, so it can run the install
  // itself. Giving up root there leaves the parent's rights as they were.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit codes tell the parent what happened: 0 if the install was refused, 1 if it went through,
  // 2 if root couldn't be given up. The child leaves through _exit, which runs no destructors, so
  // it doesn't delete the temporary folders that the parent still uses.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The user ID goes last, because without root the process may no longer change its groups.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const auto installed = updater.install(*verified);
    const QByteArray error = installed ? QByteArray() : installed.error().toUtf8();
    [[maybe_unused]] const ssize_t n =
        ::write(pipe_fds[1], error.constData(), size_t(error.size()));
    ::_exit(installed ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  QByteArray error;
  char buffer[512];
  // Reading ends when no write end of the pipe is open any more. The parent has closed its own, so
  // that happens once the child exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not give up root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the install should have been refused";
  EXPECT_EQ(QString::fromUtf8(error), QStringLiteral("the program file ") + m_program +
                                          QStringLiteral(" is not writable (Permission denied)"));
  // Needed before the folder is listed: while the verified release lives, its waiting file is
  // still there.
  verified = std::unexpected(QString());  // the waiting file goes with it
  expect_untouched();
}

TEST_F(UpdaterTest, DownloadRefusesAReleaseThatIsNotNewer) {
  for (const char* version : {"0.2.1", "0.2.0"}) {
    SCOPED_TRACE(version);
    const QString v = QString::fromLatin1(version);
    publish(v, sign(m_release, stated(v)), m_release);
    Updater updater(config());
    // Built by hand and passed straight to the download, skipping the check that would have
    // filtered it out. The signature is given as raw bytes here, not in base64 as in the manifest.
    const Release offered{v, QUrl(m_feed->base() + QStringLiteral("/vellora-") + v),
                          sign(m_release, stated(v))};
    const auto downloaded = wait(updater.download(offered));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), QStringLiteral("the release ") + v +
                                      QStringLiteral(" is not newer than this version"));
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TricklingFeedFailsWithinItsLimits) {
  struct Case {
    const char* what;
    qint64 progress_bytes;  // what counts as progress within the window
    const char* error;
  };
  // Both cases get ten bytes a second. With 1024 bytes needed per second, the first fails on the
  // window. With one byte needed the second passes it, but 4096 bytes would take about 410
  // seconds, so the total limit of 2 seconds ends it.
  const Case cases[] = {
      {"a byte now and then is no progress", 1024,
       "the update feed timed out: less than 1 KiB arrived in 1 s"},
      {"steady but never done", 1, "the update feed timed out: not done within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Well under the 64 KiB manifest limit, so size can't be what stops the transfer.
    Reply trickling{200, QByteArray(4096, ' '), {}, -1};
    trickling.trickle = std::chrono::milliseconds(100);
    m_feed->set(QStringLiteral("/latest.json"), trickling);
    UpdaterConfig cfg = config();
    cfg.no_progress = std::chrono::seconds(1);
    cfg.progress_bytes = c.progress_bytes;
    cfg.manifest_time = std::chrono::seconds(2);
    const Outcome outcome = update(cfg);
    EXPECT_EQ(outcome.result, Result::Failed);
    EXPECT_EQ(outcome.error, QString::fromLatin1(c.error));
    expect_untouched();
  }
}

TEST_F(UpdaterTest, CheckRemovesALeftoverReleaseButNotOneInUse) {
  // Named after the program, as a waiting release is, but held by nobody. The other file differs
  // in the program's name only and must be left alone.
  const QString leftover = m_dir.filePath(QStringLiteral(".vellora.update-Ab12Cd"));
  write(leftover, m_release.left(1000));
  const QString other = m_dir.filePath(QStringLiteral(".other.update-Ab12Cd"));
  write(other, "someone else's");
  // A waiting file for the same program that is still held, as another running updater would have.
  // The check must tell it from the leftover by its use, since both belong to this program.
  auto in_use = PendingProgram::create(m_program);
  ASSERT_TRUE(in_use) << in_use.error().toStdString();
  // Not newer than the running version, so the update ends after the check and no download or
  // install takes part in the cleaning.
  publish(QStringLiteral("0.2.1"), sign(m_release, stated("0.2.1")), m_release);

  EXPECT_EQ(update(config()).result, Result::NoUpdate);
  EXPECT_FALSE(QFile::exists(leftover));
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_TRUE(QFile::exists((*in_use)->path()));
  // The path is copied first because the object is gone after the reset, which must also remove
  // its file.
  const QString held = (*in_use)->path();
  in_use->reset();
  EXPECT_FALSE(QFile::exists(held));
}

TEST_F(UpdaterTest, KeyThatIsNotAMinisignKeyFailsTheCheck) {
  UpdaterConfig c = config();
  // The base64 layer is valid and the text has the two lines of a key file, so the failure comes
  // from the key line itself.
  c.pubkey = QByteArray("untrusted comment: x\nRWQnot-a-key\n").toBase64();
  const Outcome outcome = update(c);
  EXPECT_EQ(outcome.result, Result::Failed);
  EXPECT_EQ(outcome.error, QStringLiteral("the update key is not a minisign Ed25519 public key"));
  // The key is checked before the feed is asked, so a bad key costs no request.
  EXPECT_EQ(m_feed->requests(), 0);
}

// The token must match as a whole and in its exact case, bounded by a space, a tab or the end of
// the text. Build metadata counts here, unlike in ordering: a comment stating 0.3.0+b.1 doesn't
// state 0.3.0.
TEST(StatesVersion, WholeTokenOnly) {
  EXPECT_TRUE(states_version("version:0.3.0", QStringLiteral("0.3.0")));
  EXPECT_TRUE(
      states_version("timestamp:1\tfile:vellora\tversion:0.3.0+b.1", QStringLiteral("0.3.0+b.1")));
  EXPECT_TRUE(states_version("release version:0.3.0 signed", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("version:0.3.0.1", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("version:0.3.01", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("version:0.3.0-rc.1", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("version:0.3.0,", QStringLiteral("0.3.0")));
  // The wanted number appears, but behind a longer word. Searching for the plain text
  // "version:0.3.0" would accept this comment, although the version it states is 0.2.0.
  EXPECT_FALSE(states_version("oldversion:0.3.0 version:0.2.0", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("Version:0.3.0", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("version:0.3.0+b.1", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("xversion:0.3.0", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("0.3.0", QStringLiteral("0.3.0")));
  EXPECT_FALSE(states_version("", QStringLiteral("0.3.0")));
}

}  // namespace
}  // namespace vellora::updates
