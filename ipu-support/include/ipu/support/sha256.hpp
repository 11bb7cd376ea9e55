// SHA-256 through OpenSSL's EVP interface, incremental or in one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ipu {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view bytes);
  // Little-endian encodings of fixed-width integers, the form digests use.
  Sha256& update_u16_le(std::uint16_t v);
  Sha256& update_u32_le(std::uint32_t v);
  Sha256& update_u64_le(std::uint64_t v);

  // Returns the digest; the object must not be updated afterwards.
  Sha256Digest finish();

  static Sha256Digest digest(std::span<const std::uint8_t> bytes);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Lower-case hexadecimal text of a digest (64 characters).
std::string to_hex(const Sha256Digest& digest);

}  // namespace ipu
