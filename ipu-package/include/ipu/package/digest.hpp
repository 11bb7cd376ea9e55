// The application digest: SHA-256 over a canonical byte sequence of the
// application, independent of how the package message is laid out.
#pragma once

#include <string>
#include <string_view>

#include "ipu/package/application.hpp"
#include "ipu/support/sha256.hpp"

namespace ipu::package {

// Adds a text as its byte length (u64, little-endian) followed by its bytes.
void hash_string(Sha256& hasher, std::string_view text);

Sha256Digest build_digest(const Application& application);

// 64 lower-case hexadecimal characters, high nibble first.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace ipu::package
