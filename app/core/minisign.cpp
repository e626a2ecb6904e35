/*
 * Reads minisign keys and signatures and checks a release against them. A caller parses both,
 * feeds the file's bytes to a Prehash, and hands its result with the key and signature to
 * verify_hash. Parsing checks only the shape: line count, prefixes, encoding and decoded sizes.
 * Whether the signature fits the key and the file is decided in verify_hash alone.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <QList>
#include <algorithm>
#include <cstring>

namespace vellora::updates {
namespace {

// A public key is marked "Ed" even though its signatures must carry "ED", so the two markers
// differ only in case.
constexpr std::array<std::uint8_t, 2> ed{'E', 'd'};
constexpr std::array<std::uint8_t, 2> prehashed{'E', 'D'};

// Fails on bad characters instead of skipping them. The error text is empty because callers supply
// their own message.
std::expected<QByteArray, QString> base64(QByteArrayView text) {
  auto decoded =
      QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::unexpected(QString());
  return std::move(*decoded);
}

// Lines of a small text file; a final line end is optional and "\r\n" counts as one.
QList<QByteArrayView> lines_of(QByteArrayView file) {
  // The entries are views into the input, whose bytes must outlive the list. "a\nb\n" gives two
  // lines, not a third empty one, which the parsers' exact line counts rely on.
  QList<QByteArrayView> lines;
  while (!file.isEmpty()) {
    qsizetype end = file.indexOf('\n');
    QByteArrayView line = end < 0 ? file : file.first(end);
    if (line.endsWith('\r')) line.chop(1);
    lines.append(line);
    file = end < 0 ? QByteArrayView() : file.sliced(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const QByteArray& from, qsizetype offset) {
  // N comes from the array's type and nothing is bounds-checked, so callers must check the decoded
  // size first.
  std::memcpy(out.data(), from.constData() + offset, N);
}

bool sodium_ready() {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

QString key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  QString text;
  // Goes from the last byte to the first, two digits each: 01 02 03 04 05 06 07 0A prints as
  // "0A07060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += QString::number(*it, 16).rightJustified(2, u'0').toUpper();
  }
  return text;
}

std::expected<PublicKey, QString> parse_public_key(QByteArrayView file) {
  const auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].startsWith("untrusted comment:")) {
    return std::unexpected(QStringLiteral("the update key is not a minisign public key"));
  }
  const auto raw = base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || !raw->startsWith("Ed")) {
    return std::unexpected(QStringLiteral("the update key is not a minisign Ed25519 public key"));
  }
  PublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

std::expected<PublicKey, QString> decode_public_key(QByteArrayView base64_file) {
  // Base64 is undone twice: here for the whole file, then in parse_public_key for the key line
  // inside it.
  const auto file = base64(base64_file.trimmed());
  if (!file) return std::unexpected(QStringLiteral("the update key is not base64 text"));
  return parse_public_key(*file);
}

std::expected<Signature, QString> parse_signature(QByteArrayView file) {
  const auto bad = [] {
    return std::unexpected(QStringLiteral("the release signature is not a minisign signature"));
  };
  static constexpr QByteArrayView trusted_prefix = "trusted comment: ";
  const auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].startsWith("untrusted comment:") ||
      !lines[2].startsWith(trusted_prefix)) {
    return bad();
  }
  const auto raw = base64(lines[1]);
  const auto global = base64(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The algorithm isn't judged here,
  // so verify_hash can give the legacy form its own message.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad();
  Signature signature;
  copy_to(signature.algorithm, *raw, 0);
  copy_to(signature.key_id, *raw, 2);
  copy_to(signature.signature, *raw, 10);
  signature.trusted_comment = lines[2].sliced(trusted_prefix.size()).toByteArray();
  copy_to(signature.global_signature, *global, 0);
  return signature;
}

Prehash::Prehash() {
  static_assert(sizeof(crypto_generichash_state) <= sizeof(m_state));
  sodium_ready();
  // No key is used, and the 64-byte output length set here must match the one finish asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void Prehash::add(QByteArrayView piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()),
                            reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<unsigned long long>(piece.size()));
}

std::array<std::uint8_t, 64> Prehash::finish() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), hash.data(),
                           hash.size());
  return hash;
}

std::expected<void, QString> verify_hash(const PublicKey& key, const Signature& signature,
                                         const std::array<std::uint8_t, 64>& hash) {
  if (!sodium_ready()) return std::unexpected(QStringLiteral("the signature library didn't start"));
  if (signature.algorithm == ed) {
    return std::unexpected(
        QStringLiteral("the release is signed in minisign's legacy form; only pre-hashed "
                       "signatures are accepted"));
  }
  if (signature.algorithm != prehashed) {
    return std::unexpected(QStringLiteral("the release signature uses an unknown algorithm"));
  }
  // Compared before the signatures, so that a release signed with another key gets an error naming
  // both ids.
  if (signature.key_id != key.key_id) {
    return std::unexpected(QStringLiteral("the release is signed with key ") +
                           key_id_text(signature.key_id) + QStringLiteral(", not the update key ") +
                           key_id_text(key.key_id));
  }
  // The trusted comment is signed together with the file's signature, binding the two.
  QByteArray global_message(reinterpret_cast<const char*>(signature.signature.data()),
                            signature.signature.size());
  // The message is the 64 signature bytes, then the comment: a 20-byte comment makes 84 bytes. A
  // change to either part fails this check.
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(
          signature.global_signature.data(),
          reinterpret_cast<const unsigned char*>(global_message.constData()),
          static_cast<unsigned long long>(global_message.size()), key.key.data()) != 0) {
    return std::unexpected(QStringLiteral("the release signature's trusted comment was altered"));
  }
  // The signed message is the 64-byte hash itself, so it must come from a Prehash that was fed the
  // entire file in order.
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(QStringLiteral("the release file does not match its signature"));
  }
  return {};
}

}  // namespace vellora::updates
