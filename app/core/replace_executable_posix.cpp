// Installing a release on Linux: the release file is received into a temporary file in the
// program's folder and takes the program file's place by a rename, so a crash leaves either the
// old or the new program, never half of one.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/updater.hpp"

namespace vellora::updates {
namespace {

QString reason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

std::unexpected<QString> failed(const QString& what, int error) {
  return std::unexpected(what + QStringLiteral(" (") + reason(error) + u')');
}

// The temporary files of `file_name`: ".NAME.update-" and six characters of mkostemp.
QByteArray temporary_prefix(const QString& file_name) {
  return "." + QFile::encodeName(file_name) + ".update-";
}

struct Resolved {
  QString target;  // the real file
  struct stat info {};
};

std::expected<Resolved, QString> resolve(const QString& path) {
  char resolved[PATH_MAX];
  if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr) {
    return failed(QStringLiteral("the program file ") + path + QStringLiteral(" can't be found"),
                  errno);
  }
  Resolved r{QFile::decodeName(resolved), {}};
  if (::stat(resolved, &r.info) != 0 || !S_ISREG(r.info.st_mode)) {
    return std::unexpected(QStringLiteral("the program file ") + r.target +
                           QStringLiteral(" is not a regular file"));
  }
  return r;
}

bool read_header(int fd, Elf64_Ehdr& header) {
  std::memset(&header, 0, sizeof header);
  return ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

}  // namespace

std::expected<std::unique_ptr<PendingProgram>, QString> PendingProgram::create(
    const QString& program) {
  const auto resolved = resolve(program);
  if (!resolved) return std::unexpected(resolved.error());
  const QFileInfo file(resolved->target);
  QByteArray temp =
      QFile::encodeName(file.absolutePath()) + '/' + temporary_prefix(file.fileName()) + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return failed(QStringLiteral("can't write beside the program file in ") + file.absolutePath(),
                  errno);
  }
  // Held until the file is installed or removed; only a file nobody holds is a leftover.
  ::flock(fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<PendingProgram>(
      new PendingProgram(fd, QFile::decodeName(temp), resolved->target));
}

PendingProgram::~PendingProgram() {
  if (m_fd < 0) return;
  ::unlink(QFile::encodeName(m_path).constData());
  ::close(m_fd);
}

std::expected<void, QString> PendingProgram::write(QByteArrayView bytes) {
  const char* data = bytes.data();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(m_fd, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(QStringLiteral("writing the new program failed"), errno);
    }
    data += n;
    left -= n;
  }
  return {};
}

std::expected<void, QString> PendingProgram::check_program() const {
  // "For this machine": the same class, byte order and machine as the program running now.
  Elf64_Ehdr own{};
  Elf64_Ehdr header{};
  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const bool own_read = self >= 0 && read_header(self, own);
  if (self >= 0) ::close(self);
  if (!own_read) return std::unexpected(QStringLiteral("this program's own file can't be read"));
  const bool elf = read_header(m_fd, header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                   header.e_ident[EI_CLASS] == own.e_ident[EI_CLASS] &&
                   header.e_ident[EI_DATA] == own.e_ident[EI_DATA] &&
                   header.e_machine == own.e_machine &&
                   (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_entry != 0;
  if (!elf)
    return std::unexpected(QStringLiteral("the release file is not a program for this computer"));
  return {};
}

std::expected<std::shared_ptr<ReplacedProgram>, QString> PendingProgram::install() {
  if (m_fd < 0) return std::unexpected(QStringLiteral("the update was already installed"));
  const auto resolved = resolve(m_target);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->target != m_target) {
    return std::unexpected(QStringLiteral("the program file ") + m_target +
                           QStringLiteral(" moved while the update waited"));
  }
  const QByteArray target = QFile::encodeName(m_target);
  // Older kernels report "text file busy" for a running program; the rename replaces it anyway.
  if (::access(target.constData(), W_OK) != 0 && errno != ETXTBSY) {
    return failed(
        QStringLiteral("the program file ") + m_target + QStringLiteral(" is not writable"), errno);
  }
  if (::fchmod(m_fd, resolved->info.st_mode & 07777) != 0) {
    return failed(QStringLiteral("the new program's permissions can't be set"), errno);
  }
  if (::geteuid() == 0 && (resolved->info.st_uid != 0 || resolved->info.st_gid != 0)) {
    // Keep the owner when root updates someone else's copy; a failure leaves it root's.
    [[maybe_unused]] const int ignored =
        ::fchown(m_fd, resolved->info.st_uid, resolved->info.st_gid);
  }
  if (::fsync(m_fd) != 0) return failed(QStringLiteral("the new program can't be saved"), errno);
  // Held open across the rename, so that it can still be put back once it has no name. A program
  // file that can't be read is still replaced; it just can't come back.
  const int replaced = ::open(target.constData(), O_RDONLY | O_CLOEXEC);
  const QByteArray temp = QFile::encodeName(m_path);
  if (::rename(temp.constData(), target.constData()) != 0) {
    const int error = errno;
    if (replaced >= 0) ::close(replaced);
    return failed(QStringLiteral("the new program can't replace ") + m_target, error);
  }
  ::close(m_fd);
  m_fd = -1;
  // Make the rename itself durable; the new program is in place either way.
  if (const int dir = ::open(QFile::encodeName(QFileInfo(m_target).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::shared_ptr<ReplacedProgram>(new ReplacedProgram(replaced, m_target));
}

ReplacedProgram::~ReplacedProgram() {
  if (m_fd >= 0) ::close(m_fd);
}

std::expected<void, QString> ReplacedProgram::put_back() const {
  if (m_fd < 0)
    return std::unexpected(QStringLiteral("the program file ") + m_target +
                           QStringLiteral(" could not be kept to put back"));
  auto file = PendingProgram::create(m_target);
  if (!file) return std::unexpected(file.error());
  std::vector<char> buffer(256 * 1024);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(QStringLiteral("the replaced program can't be read"), errno);
    if (n == 0) break;
    if (auto written = (*file)->write(QByteArrayView(buffer.data(), n)); !written)
      return std::unexpected(written.error());
    offset += n;
  }
  // The program that could not start goes as the replaced one did: nothing of it is kept.
  const auto installed = (*file)->install();
  if (!installed) return std::unexpected(installed.error());
  return {};
}

void remove_leftover_releases(const QString& program) {
  const auto resolved = resolve(program);
  if (!resolved) return;
  const QFileInfo file(resolved->target);
  const QByteArray folder = QFile::encodeName(file.absolutePath());
  const QByteArray prefix = temporary_prefix(file.fileName());
  const int dir_fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArrayView name(entry->d_name);
    if (!name.startsWith(prefix) || name.size() != prefix.size() + 6) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A file held by a download or a waiting update keeps its lock; only a free one is removed.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace vellora::updates
