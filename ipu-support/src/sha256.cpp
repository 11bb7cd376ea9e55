/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, hidden behind a heap-held Context so
 * callers never see OpenSSL types. A Sha256 is ready to take bytes as soon as it is built, takes
 * any number of update calls (raw bytes, text, or 16-, 32- and 64-bit integers written least
 * significant byte first), and then yields one 32-byte digest from finish. Any OpenSSL failure
 * aborts the process rather than returning an error. to_hex renders a digest as lowercase hex.
 */
#include "ipu/support/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ipu {
namespace {

[[noreturn]] void openssl_failure(const char* what) {
  // OpenSSL fails here only on allocation failure or a broken library.
  std::fprintf(stderr, "internal error: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

// Owns the EVP digest context, which is freed when the Context is destroyed; the unique_ptr around
// it is what makes Sha256 movable.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

// The digest is initialised here, so update may be called straight after construction with no
// separate start call.
Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) openssl_failure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) openssl_failure("EVP_DigestInit_ex");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty input skips OpenSSL altogether, so an empty span's data pointer is never handed to
  // it.
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    openssl_failure("EVP_DigestUpdate");
  }
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
template <class T>
std::array<std::uint8_t, sizeof(T)> le_bytes(T v) {
  std::array<std::uint8_t, sizeof(T)> out{};
  // Emits the lowest byte first, so 0x1234 becomes {0x34, 0x12}.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
}  // namespace

Sha256& Sha256::update_u16_le(std::uint16_t v) { return update(le_bytes(v)); }
Sha256& Sha256::update_u32_le(std::uint32_t v) { return update(le_bytes(v)); }
Sha256& Sha256::update_u64_le(std::uint64_t v) { return update(le_bytes(v)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The length check makes sure OpenSSL wrote exactly the 32 bytes the output array holds.
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) {
    openssl_failure("EVP_DigestFinal_ex");
  }
  return out;
}

Sha256Digest Sha256::digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two hex characters for each of the 32 digest bytes; for example, byte 0xa5 becomes 'a' from
  // its high nibble and then '5' from its low nibble.
  out.reserve(64);
  for (auto b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace ipu
