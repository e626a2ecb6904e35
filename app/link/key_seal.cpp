#include "link/key_seal.hpp"

#include "link/messages.hpp"
#include "platform/keychain.hpp"

#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vellora::link {

namespace {

QString system_text(int error) {
  return QString::fromStdString(std::error_code(error, std::system_category()).message());
}

struct SecretFromFile {
  std::optional<KeySeal::Secret> secret;
  QString error;
};

// Reads the fallback secret, or makes it when `make` is set: a new file is created exclusively
// with mode 0600, so nobody else ever reads it, and a file left readable by others is narrowed to
// the user. Without `make`, a missing file gives no secret and no error.
SecretFromFile secret_file(const QString& path, bool make) {
  const QByteArray name = QFile::encodeName(path);
  std::error_code ec;
  if (make)
    std::filesystem::create_directories(std::filesystem::path(name.toStdString()).parent_path(),
                                        ec);
  KeySeal::Secret secret{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
      std::size_t got = 0;
      while (got < secret.size()) {
        const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
      }
      unsigned char extra = 0;
      const bool longer = ::read(fd, &extra, 1) > 0;
      ::close(fd);
      if (got != secret.size() || longer)
        return {std::nullopt, QStringLiteral("%1 does not hold a secret").arg(path)};
      return {secret, {}};
    }
    if (errno != ENOENT) return {std::nullopt, path + QStringLiteral(": ") + system_text(errno)};
    if (!make) return {};
    randombytes_buf(secret.data(), secret.size());
    fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another start: read that one
      return {std::nullopt, path + QStringLiteral(": ") + system_text(errno)};
    }
    const bool written =
        ::write(fd, secret.data(), secret.size()) == ssize_t(secret.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(name.constData());
      return {std::nullopt, path + QStringLiteral(": ") + system_text(error)};
    }
    return {secret, {}};
  }
  return {std::nullopt, path + QStringLiteral(": ") + system_text(EEXIST)};
}

std::optional<KeySeal::Secret> as_secret(const QByteArray& data) {
  if (std::size_t(data.size()) != KeySeal::secret_size) return std::nullopt;
  KeySeal::Secret secret{};
  std::memcpy(secret.data(), data.constData(), secret.size());
  return secret;
}

}  // namespace

void KeySeal::set_secret(const Secret& secret) {
  {
    std::lock_guard lock(m_mutex);
    m_secret = secret;
  }
  m_searched.notify_all();
}

bool KeySeal::ready() const {
  return secret().has_value();
}

std::optional<KeySeal::Secret> KeySeal::secret() const {
  std::lock_guard lock(m_mutex);
  return m_secret;
}

void KeySeal::set_finder(QObject* context, Finder finder) {
  std::lock_guard lock(m_mutex);
  m_context = context;
  m_finder = std::move(finder);
}

void KeySeal::stop_finding() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_searched.notify_all();
}

QCoro::Task<void> KeySeal::find() {
  Finder finder;
  {
    std::unique_lock lock(m_mutex);
    if (m_secret || m_stopped || !m_finder) co_return;
    if (m_searching) {
      auto [waiting, searched] = core::one_shot<bool>();
      m_waiting.push_back(std::move(waiting));
      lock.unlock();
      co_await searched;
      co_return;
    }
    m_searching = true;
    finder = m_finder;
  }
  auto searching = finder(*this);
  co_await searching;
  std::vector<core::OneShotSender<bool>> waiting;
  {
    std::lock_guard lock(m_mutex);
    m_searching = false;
    ++m_searches;
    waiting = std::move(m_waiting);
  }
  m_searched.notify_all();
  for (auto& one : waiting) one.send(true);
}

KeySeal::Wait KeySeal::wait_for_secret() const {
  std::unique_lock lock(m_mutex);
  if (m_secret) return Wait::found;
  if (m_stopped || !m_finder || m_context.isNull() ||
      QThread::currentThread() == m_context->thread())
    return Wait::none;
  const std::uint64_t before = m_searches;
  auto* self = const_cast<KeySeal*>(this);
  QMetaObject::invokeMethod(
      m_context.data(), [self] { QCoro::connect(self->find(), self->m_context.data(), [] {}); },
      Qt::QueuedConnection);
  const bool ended = m_searched.wait_for(
      lock, m_wait_limit, [&] { return m_secret.has_value() || m_stopped || m_searches > before; });
  if (m_secret) return Wait::found;
  return ended ? Wait::none : Wait::silent;
}

void KeySeal::set_wait_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(m_mutex);
  m_wait_limit = limit;
}

std::expected<void, QString> KeySeal::ready_to_seal() const {
  switch (wait_for_secret()) {
    case Wait::found:
      return {};
    case Wait::silent:
      return std::unexpected(QString::fromLatin1(messages::keyring_silent));
    case Wait::none:
      break;
  }
  return std::unexpected(QString::fromLatin1(messages::no_seal_for_link));
}

bool KeySeal::is_sealed(std::string_view stored) {
  return stored.starts_with(sealed_prefix);
}

std::expected<std::string, QString> KeySeal::seal(std::string_view key) const {
  if (!ready()) (void)wait_for_secret();
  const auto secret_now = secret();
  if (!secret_now || sodium_init() < 0)
    return std::unexpected(QString::fromLatin1(messages::no_seal_secret));
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 key.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(key.data()), key.size(), box.data(),
                        secret_now->data());
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(sealed_prefix) + text;
}

std::expected<std::string, QString> KeySeal::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  if (!ready()) (void)wait_for_secret();
  const auto secret_now = secret();
  if (!secret_now || sodium_init() < 0)
    return std::unexpected(QString::fromLatin1(messages::unseal_failed));
  const std::string_view text = stored.substr(std::strlen(sealed_prefix));
  // Nothing after the prefix can't be a box; the decoder must not be handed an empty buffer.
  if (text.empty()) return std::unexpected(QString::fromLatin1(messages::unseal_failed));
  std::vector<unsigned char> box(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::unexpected(QString::fromLatin1(messages::unseal_failed));
  std::string key(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(key.data()), box.data() + crypto_secretbox_NONCEBYTES,
          length - crypto_secretbox_NONCEBYTES, box.data(), secret_now->data()) != 0)
    return std::unexpected(QString::fromLatin1(messages::unseal_failed));
  return key;
}

QCoro::Task<void> find_seal_secret(KeySeal& seal, QString identifier, QString data_folder,
                                   QPointer<QThreadPool> pool, maps::LineSink diagnostics) {
  if (sodium_init() < 0) co_return;
  const QString entry = QString::fromLatin1(seal_secret_entry);
  auto reading = platform::keyring_read(identifier, entry);
  platform::KeyringAnswer answer = co_await reading;
  if (answer.outcome == platform::KeyringAnswer::Outcome::found) {
    if (auto secret = as_secret(answer.data)) {
      seal.set_secret(*secret);
      co_return;
    }
    answer.outcome = platform::KeyringAnswer::Outcome::failed;
    answer.error = QStringLiteral("the keyring's entry is not a secret");
  }
  const QString path = data_folder + QLatin1Char('/') + QString::fromLatin1(seal_secret_file);
  if (answer.outcome == platform::KeyringAnswer::Outcome::missing) {
    // A key sealed while no keyring answered is sealed with the file's secret; a keyring that
    // answers later must not bring a new secret that leaves that key sealed for good.
    if (!data_folder.isEmpty() && !pool.isNull()) {
      auto look = [path] { return secret_file(path, false); };
      auto looking = QtConcurrent::run(pool.data(), look);
      const SecretFromFile kept = co_await looking;
      if (kept.secret) {
        seal.set_secret(*kept.secret);
        co_return;
      }
    }
    KeySeal::Secret secret{};
    randombytes_buf(secret.data(), secret.size());
    const QByteArray bytes(reinterpret_cast<const char*>(secret.data()), qsizetype(secret.size()));
    auto writing = platform::keyring_write(identifier, entry, bytes);
    const platform::KeyringAnswer stored = co_await writing;
    if (stored.outcome == platform::KeyringAnswer::Outcome::found) {
      seal.set_secret(secret);
      co_return;
    }
    answer = stored;
  }
  // The program may have ended its set-up meanwhile (its pool is gone): then nothing more.
  if (data_folder.isEmpty() || pool.isNull()) co_return;
  diagnostics(messages::no_keyring(answer.error, path));
  auto work = [path] { return secret_file(path, true); };
  auto running = QtConcurrent::run(pool.data(), work);
  const SecretFromFile found = co_await running;
  if (found.secret)
    seal.set_secret(*found.secret);
  else
    diagnostics(found.error);
}

}  // namespace vellora::link
