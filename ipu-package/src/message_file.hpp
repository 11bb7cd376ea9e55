// Shared tail of the file writers: build one message with the default
// message builder, write it with the standard stream framing and close the
// file, turning Cap'n Proto's exceptions into PackageError at this edge.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/common.h>
#include <kj/exception.h>

#include <cstddef>
#include <string>
#include <utility>

#include "ipu/package/error.hpp"
#include "ipu/package/file.hpp"
#include "ipu/support/result.hpp"

namespace ipu::package::detail {

// A list length for a message builder. A length that does not fit is
// reported like every other encoding failure instead of being truncated.
inline unsigned list_length(std::size_t n) {
  KJ_REQUIRE(n <= 0xFFFFFFFFu, "list too long for a message", n);
  return static_cast<unsigned>(n);
}

// Text stored from a std::string (which guarantees the terminating NUL).
inline capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

inline capnp::Data::Reader data(const std::uint8_t* bytes, std::size_t size) {
  return capnp::Data::Reader(bytes, size);
}

// `build(message)` fills the message and returns Result<void, PackageError>.
// The file is closed on every path; a failed close is reported because it
// can mean the data did not reach the file.
template <class Build>
Result<void, PackageError> write_message_file(File file, Build&& build) {
  File owned = std::move(file);
  try {
    capnp::MallocMessageBuilder message;
    IPU_TRY_VOID(build(message));
    capnp::writeMessageToFd(owned.fd(), message);
  } catch (const kj::Exception& e) {
    return unexpected(PackageError::capnp(std::string(e.getDescription().cStr())));
  }
  return owned.close();
}

}  // namespace ipu::package::detail
