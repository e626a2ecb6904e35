#include "vellora/agent/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "beneath.hpp"
#include "capped_read.hpp"
#include "messages.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"
#include "vellora/agent/secrets.hpp"

namespace desk {

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t text_cap = 2 * mib;

constexpr std::string_view held_open_text =
    "Another program (often Excel) has that file open. Close it, then try again.";
constexpr std::string_view refused_text =
    "This computer won't let the app open that. On a Mac, check System Settings, Privacy & "
    "Security, Files and Folders.";
constexpr std::string_view not_plain_text =
    "Only plain text files can be edited here. Make a new file instead.";

std::error_code last_error() {
  return {errno, std::system_category()};
}

DeskError too_big(std::uint64_t size, std::uint64_t cap) {
  return DeskError::too_big(size / mib + (size % mib != 0 ? 1 : 0), cap / mib);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The path's folder; nothing for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "/a/b/" is in /a
  if (!p.has_relative_path()) return std::nullopt;
  fs::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;  // a broken link is something
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  while (true) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai, ++bi;
  }
}

}  // namespace

DeskError io_error_text(const std::error_code& ec) {
  // Linux's sharing violation: a file or executable held busy by another process.
  if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy)
    return DeskError::said(std::string(held_open_text));
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return DeskError::said(std::string(refused_text));
  return DeskError::said(ec.message());
}

DeskResult<Bytes> read_capped_untested(const fs::path& path, std::uint64_t cap) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(io_error_text(last_error()));
  // Only regular files: reading a named pipe or a device would block the call, perhaps forever.
  if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);
  const auto reported = static_cast<std::uint64_t>(st.st_size);
  if (reported > cap) return fail(too_big(reported, cap));
  return read_known_regular(path, cap, reported);
}

DeskResult<Bytes> read_known_regular(const fs::path& path, std::uint64_t cap,
                                     std::uint64_t reported) {
  // Non-blocking, so that something swapped in for the file since the check can't hold us here.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return fail(io_error_text(last_error()));
  return read_open_regular(file.fd, cap, reported);
}

DeskResult<Bytes> read_open_regular(int fd, std::uint64_t cap, std::uint64_t reported) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);

  // The reported size is only a hint: a file may grow, or report nothing at all.
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(limit, reported + 1)));
  std::uint64_t have = 0;
  while (have < limit) {
    if (have == bytes.size())
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, have * 2 + 65536)));
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(last_error()));
    }
    if (got == 0) break;
    have += static_cast<std::uint64_t>(got);
  }
  bytes.resize(static_cast<std::size_t>(have));
  if (have > cap) return fail(too_big(have, cap));
  return bytes;
}

DeskResult<std::size_t> read_open_regular_into(int fd, std::span<std::uint8_t> buffer) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);
  const std::size_t cap = buffer.size() - 1;
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(last_error()));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > cap) return fail(too_big(have, cap));
  return have;
}

DeskResult<Bytes> read_capped_open(int fd, const std::string& name, std::uint64_t cap,
                                   const std::atomic<bool>* stop) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return fail(DeskError::Kind::NotFile);
  const auto reported = static_cast<std::uint64_t>(st.st_size);
  if (reported > cap) return fail(too_big(reported, cap));
  auto bytes = read_open_regular(fd, cap, reported);
  if (!bytes) return bytes;
  if (secrets::content_has_secret(name, *bytes, stop))
    return fail_said(std::string(messages::secret_file));
  return bytes;
}

DeskResult<Bytes> read_capped_in(const Resolved& target, std::uint64_t cap,
                                 const std::atomic<bool>* stop) {
  auto root = beneath::Root::open(target.root);
  if (!root) return fail(beneath::refusal(root.error()));
  // Non-blocking, so that a named pipe swapped in since the check can't hold the read.
  auto file = root->open(target.path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return fail(beneath::refusal(file.error()));
  return read_capped_open(file->get(), display_name(target.path), cap, stop);
}

DeskResult<Bytes> read_capped(const fs::path& path, std::uint64_t cap,
                              const std::atomic<bool>* stop) {
  auto bytes = read_capped_untested(path, cap);
  if (!bytes) return bytes;
  if (secrets::content_has_secret(display_name(path), *bytes, stop))
    return fail_said(std::string(messages::secret_file));
  return bytes;
}

std::string hex_lower(std::span<const std::uint8_t> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  return out;
}

namespace {

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them, several times the
// speed of a portable one; opening an action log hashes every entry. The digest is fetched once,
// since a fetch per hash costs more than hashing a log entry. The context is made per hash: one
// kept per thread would be freed when its thread ends, which may be after OpenSSL has been
// cleaned up at exit.
const EVP_MD* sha256_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* md = sha256_digest();
  // The only failures are an allocation failing or a libcrypto without its default provider: a
  // broken installation, where no hash can be given and a made-up one would pass for a real one.
  if (!context || md == nullptr || EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 32)
    std::abort();
  return hex_lower(std::span<const std::uint8_t>(digest, size));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  const EVP_MD* md = sha256_digest();
  // As above: only a broken installation fails here.
  if (context_ == nullptr || md == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), md, nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
    std::abort();
}

std::string Sha256::hex() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size) != 1 || size != 32)
    std::abort();
  return hex_lower(std::span<const std::uint8_t>(digest, size));
}

namespace {

DeskResult<TextFile> plain_text(DeskResult<Bytes> bytes) {
  if (!bytes) return fail(std::move(bytes.error()));
  TextFile out{std::string(bytes->begin(), bytes->end()), sha256_hex(*bytes)};
  if (!utf8::valid(out.text) || out.text.find('\0') != std::string::npos)
    return fail_said(std::string(not_plain_text));
  return out;
}

}  // namespace

DeskResult<TextFile> read_text(const fs::path& path) {
  return plain_text(read_capped(path, text_cap));
}

DeskResult<TextFile> read_text_open(int fd, const std::string& name) {
  return plain_text(read_capped_open(fd, name, text_cap));
}

std::string shorten_text(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::size_t rest = 0;
  for (char c : text.substr(cut))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++rest;
  return std::string(text.substr(0, cut)) + "\n\u2026 and " + std::to_string(rest) +
         " more characters";
}

std::vector<fs::path> open_roots(const Scope& scope) {
  std::vector<fs::path> roots;
  for (const auto& grant : scope.grants)
    if (auto root = canonical_existing(grant.root)) roots.push_back(std::move(*root));
  if (scope.limits.whole && scope.whole)
    for (auto& root : drive_roots()) roots.push_back(std::move(root));
  const scan::ResolveContext context(scope);
  std::erase_if(roots,
                [&](const fs::path& root) { return !check_level(context, root, Level::look); });
  return roots;
}

std::string path_text(const fs::path& path) {
  return utf8::lossy(path.native());
}

bool is_everywhere(std::string_view text) {
  text = desk::text::trim_white_space(text);
  return text.empty() || text == "everywhere" || text == "/" || text == "\\";
}

namespace {

// The length of the longest start of `text` within `max` bytes that ends before a character.
std::size_t cut_at_character(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string fit_name(std::string_view stem, std::string_view marker, std::string_view ext) {
  const std::size_t room = name_limit > marker.size() ? name_limit - marker.size() : 0;
  if (stem.size() + ext.size() <= room)
    return std::string(stem) + std::string(marker) + std::string(ext);
  if (ext.size() < room) {
    stem = stem.substr(0, cut_at_character(stem, room - ext.size()));
  } else {
    stem = {};
    ext = ext.substr(0, cut_at_character(ext, room));
  }
  return std::string(stem) + std::string(marker) + std::string(ext);
}

DeskResult<fs::path> free_name(const fs::path& path) {
  if (nothing_at(path)) return path;
  const auto parent = parent_of(path);
  if (!parent) return fail(DeskError::Kind::NotShared);

  const std::string name =
      path.has_filename() ? path.filename().native() : path.parent_path().filename().native();
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = utf8::lossy(has_ext ? name.substr(0, dot) : name);
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int i = 2; i <= 999; ++i) {
    fs::path candidate = *parent / fit_name(stem, " (" + std::to_string(i) + ")", ext);
    if (nothing_at(candidate)) return candidate;
  }
  return fail(DeskError::Kind::Exists);
}

DeskResult<void> check_parent(const fs::path& path) {
  const auto parent = parent_of(path);
  if (!parent) return fail(DeskError::Kind::NotShared);
  auto canonical = canonical_existing(*parent);
  if (!canonical) return fail(std::move(canonical.error()));
  // A folder swapped for a link since planning no longer resolves to itself.
  if (!same_components(*canonical, *parent)) return fail(DeskError::Kind::NotShared);
  return {};
}

}  // namespace desk
