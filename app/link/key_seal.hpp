// Sealing of the device key inside computer.json: the key is encrypted (libsodium secretbox) with
// a per-user secret kept in the desktop's keyring, or, when no keyring answers, in a file in the
// data folder that only the user can read. The sealed text starts with `sealed_prefix`; a stored
// text without it is a plain key, used as it is and sealed at the next save.
//
// Thread-safety: a KeySeal may be used from any thread; its secret is set once, when found.
#pragma once

#include "core/maps.hpp"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <array>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::link {

inline constexpr char sealed_prefix[] = "vellora-sealed-1:";
// The keyring entry and the fallback file of the secret.
inline constexpr char seal_secret_entry[] = "device-key-seal";
inline constexpr char seal_secret_file[] = "device-key-seal";

class KeySeal {
 public:
  static constexpr std::size_t secret_size = 32;
  using Secret = std::array<unsigned char, secret_size>;

  KeySeal() = default;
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

  static bool is_sealed(std::string_view stored);
  // The sealed text of a key; fails while no secret has been found.
  std::expected<std::string, QString> seal(std::string_view key) const;
  // The key from its stored text: unsealed, or the text itself when it is a plain key.
  std::expected<std::string, QString> open(std::string_view stored) const;

 private:
  std::optional<Secret> secret() const;
  mutable std::mutex m_mutex;
  std::optional<Secret> m_secret;
};

// Finds the per-user secret (making one the first time) and gives it to `seal`: from the keyring,
// else from the fallback file in `data_folder`, with one line to `diagnostics` saying so. File
// work runs on `pool`. When neither place can hold a secret, `seal` stays without one and saves
// that would write a key fail.
QCoro::Task<void> find_seal_secret(KeySeal& seal, QString identifier, QString data_folder,
                                   QPointer<QThreadPool> pool, maps::LineSink diagnostics);

}  // namespace vellora::link
