// Installing a release on Linux: the release file takes the program file's place through a
// temporary file in the same folder and a rename, so a crash leaves either the old or the new
// program, never half of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/updater.hpp"

namespace vellora::updates {
namespace {

QString reason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

bool write_all(int fd, QByteArrayView bytes) {
  const char* data = bytes.data();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= n;
  }
  return true;
}

}  // namespace

std::expected<void, QString> replace_executable(const QString& path, QByteArrayView bytes) {
  char resolved[PATH_MAX];
  if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr) {
    return std::unexpected(QStringLiteral("the program file ") + path +
                           QStringLiteral(" can't be found (") + reason(errno) + u')');
  }
  const QString target = QFile::decodeName(resolved);
  struct stat info {};
  if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(QStringLiteral("the program file ") + target +
                           QStringLiteral(" is not a regular file"));
  }
  // Older kernels report "text file busy" for a running program; the rename replaces it anyway.
  if (::access(resolved, W_OK) != 0 && errno != ETXTBSY) {
    return std::unexpected(QStringLiteral("the program file ") + target +
                           QStringLiteral(" is not writable (") + reason(errno) + u')');
  }

  const QFileInfo file(target);
  QByteArray temp =
      QFile::encodeName(file.absolutePath() + QStringLiteral("/.") + file.fileName()) +
      ".update-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(QStringLiteral("can't write beside the program file in ") +
                           file.absolutePath() + QStringLiteral(" (") + reason(errno) + u')');
  }
  const auto abandon = [&](const QString& what, int error) {
    ::close(fd);
    ::unlink(temp.constData());
    return std::unexpected(what + QStringLiteral(" (") + reason(error) + u')');
  };
  if (!write_all(fd, bytes))
    return abandon(QStringLiteral("writing the new program failed"), errno);
  if (::fchmod(fd, info.st_mode & 07777) != 0) {
    return abandon(QStringLiteral("the new program's permissions can't be set"), errno);
  }
  if (::geteuid() == 0 && (info.st_uid != 0 || info.st_gid != 0)) {
    // Keep the owner when root updates someone else's copy; a failure leaves it root's.
    [[maybe_unused]] const int ignored = ::fchown(fd, info.st_uid, info.st_gid);
  }
  if (::fsync(fd) != 0) return abandon(QStringLiteral("the new program can't be saved"), errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.constData());
    return std::unexpected(QStringLiteral("the new program can't be saved (") + reason(error) +
                           u')');
  }
  if (::rename(temp.constData(), resolved) != 0) {
    const int error = errno;
    ::unlink(temp.constData());
    return std::unexpected(QStringLiteral("the new program can't replace ") + target +
                           QStringLiteral(" (") + reason(error) + u')');
  }
  // Make the rename itself durable; the new program is in place either way.
  if (const int dir = ::open(QFile::encodeName(file.absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vellora::updates
