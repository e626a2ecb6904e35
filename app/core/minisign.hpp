#pragma once
// minisign public keys and signatures (Ed25519 through libsodium). Only the pre-hashed form
// ("ED": the signature covers the BLAKE2b-512 hash of the file) is accepted.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <expected>

namespace vellora::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  QByteArray trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public-key file (an untrusted comment, then the key line).
std::expected<PublicKey, QString> parse_public_key(QByteArrayView file);
// The key as the configuration carries it: the public-key file in base64.
std::expected<PublicKey, QString> decode_public_key(QByteArrayView base64_file);

// The four-line signature file.
std::expected<Signature, QString> parse_signature(QByteArrayView file);

// The BLAKE2b-512 hash that a pre-hashed signature covers, fed piece by piece, so a large file is
// checked as it arrives instead of held whole.
class Prehash {
 public:
  Prehash();
  void add(QByteArrayView piece);
  // The hash of everything added; call once.
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<unsigned char, 384> m_state{};
};

// Checks, in this order: the pre-hashed form, the key id, the signature over the trusted comment
// and then the one over the file whose Prehash is `hash`. Only when this succeeds may the trusted
// comment be believed.
std::expected<void, QString> verify_hash(const PublicKey& key, const Signature& signature,
                                         const std::array<std::uint8_t, 64>& hash);

// The key id as minisign prints it.
QString key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace vellora::updates
