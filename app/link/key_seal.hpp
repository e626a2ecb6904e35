// Sealing of the device key inside computer.json: the key is encrypted (libsodium secretbox) with
// a per-user secret kept in the desktop's keyring, or, when no keyring answers, in a file in the
// data folder that only the user can read. The sealed text starts with `sealed_prefix`; a stored
// text without it is a plain key, used as it is and sealed at the next save.
//
// The secret is looked up only when a key is first sealed or unsealed, so a person who never links
// the computer is never asked to unlock a keyring. The lookup (`find`) runs on the finder's thread
// (the GUI thread, where the keyring's calls are asynchronous); sealing on a pool thread waits for
// it there, while on the finder's own thread it never waits.
//
// Thread-safety: a KeySeal may be used from any thread; its secret is set once, when found.
#pragma once

#include "core/maps.hpp"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include "core/one_shot.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::link {

inline constexpr char sealed_prefix[] = "vellora-sealed-1:";
// The keyring entry and the fallback file of the secret.
inline constexpr char seal_secret_entry[] = "device-key-seal";
inline constexpr char seal_secret_file[] = "device-key-seal";

class KeySeal {
 public:
  static constexpr std::size_t secret_size = 32;
  using Secret = std::array<unsigned char, secret_size>;

  using Finder = std::function<QCoro::Task<void>(KeySeal&)>;

  KeySeal() = default;
  // Copies the secret only, not the finder.
  KeySeal(const KeySeal& other) : m_secret(other.secret()) {}
  KeySeal& operator=(const KeySeal& other) {
    if (this != &other) {
      const auto secret = other.secret();
      std::lock_guard lock(m_mutex);
      m_secret = secret;
    }
    return *this;
  }

  void set_secret(const Secret& secret);
  bool ready() const;

  // How a missing secret is found: `finder` runs on `context`'s thread.
  void set_finder(QObject* context, Finder finder);
  // Wakes every waiter without a secret and starts no more searches (the program is ending).
  void stop_finding();
  // On the finder's thread: finds the secret when it is missing; one search at a time.
  QCoro::Task<void> find();

  // How a wait for the secret ended: found; the search still going when the wait ended (a
  // keyring that does not answer, locked with its prompt unseen); or the search ended without one.
  enum class Wait { found, silent, none };
  // On any other thread: has the finder's thread find the secret and waits at most the wait limit.
  Wait wait_for_secret() const;
  // The wait limit, 60 s unless a test shortens it.
  void set_wait_limit(std::chrono::milliseconds limit);
  // On any other thread: nothing when a key can be sealed now (the secret found, waiting for it as
  // above), else the person's sentence saying why the computer can't be linked and what to do.
  std::expected<void, QString> ready_to_seal() const;

  static bool is_sealed(std::string_view stored);
  // The sealed text of a key; fails while no secret has been found.
  std::expected<std::string, QString> seal(std::string_view key) const;
  // The key from its stored text: unsealed, or the text itself when it is a plain key.
  std::expected<std::string, QString> open(std::string_view stored) const;

 private:
  std::optional<Secret> secret() const;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_searched;
  std::optional<Secret> m_secret;
  QPointer<QObject> m_context;
  Finder m_finder;
  bool m_searching = false;
  bool m_stopped = false;
  std::chrono::milliseconds m_wait_limit = std::chrono::seconds(60);
  std::uint64_t m_searches = 0;                      // searches finished so far
  std::vector<core::OneShotSender<bool>> m_waiting;  // coroutines waiting for the running search
};

// Finds the per-user secret (making one the first time) and gives it to `seal`: from the keyring,
// else from the fallback file in `data_folder`, with one line to `diagnostics` saying so. File
// work runs on `pool`. When neither place can hold a secret, `seal` stays without one and saves
// that would write a key fail.
QCoro::Task<void> find_seal_secret(KeySeal& seal, QString identifier, QString data_folder,
                                   QPointer<QThreadPool> pool, maps::LineSink diagnostics);

}  // namespace vellora::link
