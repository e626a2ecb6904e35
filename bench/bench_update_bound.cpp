// The updater's memory while it refuses a release over its bound: a local https server (a child
// process, so its buffers don't count) streams 2 GiB without announcing a length, and the updater,
// with the compiled bound of 512 MiB, receives it into its temporary file until it refuses.
// Prints the peak resident memory over the idle figure.
// Usage: bench_update_bound WORK_FOLDER
#include "core/updater.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTimer>
#include <cstdio>
#include <optional>

namespace {

// Sets up a key pair, a signature and a self-signed certificate with outside tools, then forks a
// server that sends its port back through a pipe. The parent points an updater at that port,
// starts the download and runs the Qt event loop until the download's continuation stores the
// outcome and quits. Memory is read from /proc on both sides of the download, and the server is
// stopped before the figures are printed. This size is four times the 512 MiB bound, so the stream
// can't end before the bound is reached.
constexpr long long streamed = 2LL * 1024 * 1024 * 1024;

// The field is passed with its colon, as the name ends there. For "VmRSS:", a line holding 51200
// kB is cut after the colon, trimmed and split at the space, which gives 51200. The answer is -1
// if the file can't be opened or has no such line.
long long status_kib(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ')[0].toLongLong();
  return -1;
}

// False if the program can't start, takes over 30 seconds or exits with a code other than 0. Input
// comes from the null device, so a tool that asks a question reads end of file instead of waiting
// at the terminal. File names in the arguments are relative to the folder.
bool run(const QString& folder, const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(folder);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(program, arguments);
  return process.waitForFinished(30000) && process.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_update_bound WORK_FOLDER\n");
    return 2;
  }
  const QString work = QString::fromLocal8Bit(argv[1]);
  {
    // Qt allows one application object at a time, so this one lives in a block that closes before
    // the fork and before the second one is made.
    QCoreApplication tools(argc, argv);
    if (!run(work, QStringLiteral("openssl"),
             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
              QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
              QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"),
              QStringLiteral("cert.pem"), QStringLiteral("-days"), QStringLiteral("1"),
              QStringLiteral("-subj"), QStringLiteral("/CN=bench"), QStringLiteral("-addext"),
              QStringLiteral("subjectAltName=IP:127.0.0.1")}) ||
        !run(work, QStringLiteral("minisign"),
             {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
              QStringLiteral("k.pub"), QStringLiteral("-s"), QStringLiteral("k.key")})) {
      std::fprintf(stderr, "openssl or minisign failed\n");
      return 1;
    }
    QFile program(work + QStringLiteral("/vellora"));
    QFile sample(work + QStringLiteral("/sample"));
    if (!program.open(QIODevice::WriteOnly) || !sample.open(QIODevice::WriteOnly)) return 1;
    program.write("old");
    sample.write("sample");
    // QFile buffers its writes; closing puts the bytes on disk before minisign reads the sample.
    program.close();
    sample.close();
    // Leaves sample.minisig, whose text goes into the release below. The version in its signed
    // comment is the same 9.0.0 as the release's.
    if (!run(work, QStringLiteral("minisign"),
             {QStringLiteral("-S"), QStringLiteral("-s"), QStringLiteral("k.key"),
              QStringLiteral("-m"), QStringLiteral("sample"), QStringLiteral("-t"),
              QStringLiteral("version:9.0.0 platform:linux-x86_64")}))
      return 1;
  }

  // The server: its own process, started before this one has any threads.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    httplib::SSLServer https((work + QStringLiteral("/cert.pem")).toLocal8Bit().constData(),
                             (work + QStringLiteral("/key.pem")).toLocal8Bit().constData());
    https.Get("/release", [](const httplib::Request&, httplib::Response& response) {
      // With chunked encoding there is no Content-Length, so a refusal has to come from counting
      // the bytes received.
      response.set_chunked_content_provider("application/octet-stream",
                                            [](size_t offset, httplib::DataSink& sink) {
                                              static const std::string block(256 * 1024, 'x');
                                              // The offset is what has been sent so far: after
                                              // 8192 blocks of 256 KiB it reaches 2 GiB and the
                                              // stream ends.
                                              if (static_cast<long long>(offset) >= streamed) {
                                                sink.done();
                                                return true;
                                              }
                                              return sink.write(block.data(), block.size());
                                            });
    });
    // Bound before the number is sent, so the parent never learns a port that isn't taken yet.
    const int port = https.bind_to_any_port("127.0.0.1");
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &port, sizeof port);
    https.listen_after_bind();
    ::_exit(0);
  }
  int port = 0;
  // Waits here until the child has written its port; a failed bind arrives as a negative number.
  if (::read(ready[0], &port, sizeof port) != sizeof port || port <= 0) return 1;

  QCoreApplication application(argc, argv);
  vellora::updates::UpdaterConfig config;
  config.feed = QUrl(QStringLiteral("https://127.0.0.1:%1/latest.json").arg(port));
  QFile pub(work + QStringLiteral("/k.pub"));
  QFile sig(work + QStringLiteral("/sample.minisig"));
  if (!pub.open(QIODevice::ReadOnly) || !sig.open(QIODevice::ReadOnly)) return 1;
  // The whole public key file is encoded, its comment line included.
  config.pubkey = pub.readAll().toBase64();
  config.running_version = QStringLiteral("0.2.1");
  config.executable = work + QStringLiteral("/vellora");
  // The certificate signed itself, so it has to be its own authority for the connection to be
  // accepted.
  config.tls.setCaCertificates(QSslCertificate::fromPath(work + QStringLiteral("/cert.pem")));
  vellora::updates::Updater updater(config);
  const vellora::updates::Release release{
      QStringLiteral("9.0.0"), QUrl(QStringLiteral("https://127.0.0.1:%1/release").arg(port)),
      sig.readAll()};

  // Read once the application and updater exist, so the difference from the peak leaves out what
  // they already take.
  const long long idle = status_kib("VmRSS:");
  // Resets the peak figure, so VmHWM tells the peak from here on.
  if (QFile clear(QStringLiteral("/proc/self/clear_refs")); clear.open(QIODevice::WriteOnly))
    clear.write("5");
  QElapsedTimer clock;
  clock.start();
  std::optional<QString> outcome;
  auto task = updater.download(release);
  auto done = task.then([&](const std::expected<vellora::updates::VerifiedRelease, QString>& r) {
    // A success also ends the loop, but its text lacks the refusal's words, so the program then
    // exits with 1.
    outcome = r ? QStringLiteral("installed?!") : r.error();
    QCoreApplication::quit();
  });
  QCoreApplication::exec();
  const long long peak = status_kib("VmHWM:");
  const long long after = status_kib("VmRSS:");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  std::printf("outcome: %s\n", qPrintable(outcome.value_or(QStringLiteral("none"))));
  std::printf("time: %.1f s\n", double(clock.elapsed()) / 1000.0);
  // The figures are in KiB until here: idle 51200 and peak 66560 print as 50 MiB, 65 MiB and +15
  // MiB.
  std::printf("resident: idle %lld MiB, peak %lld MiB (+%lld MiB), after %lld MiB\n", idle / 1024,
              peak / 1024, (peak - idle) / 1024, after / 1024);
  std::printf("goal: peak under idle + 100 MB\n");
  // The exit status rests on the refusal's text alone; the memory goal is printed for the reader
  // to compare.
  return outcome && outcome->contains(QStringLiteral("larger than 512 MiB")) ? 0 : 1;
}
