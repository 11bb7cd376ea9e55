/*
 * Allocates a pinned host buffer through the port's map_pinned and turns an OS failure into an I/O
 * error carrying its code.
 */
#include "ipu/driver/pinned.hpp"

namespace ipu::driver {

Result<PinnedBuffer, DriverError> PinnedBuffer::allocate(DriverPort& port, std::size_t length) {
  const OsResult<std::uint8_t*> mapped = port.map_pinned(length);
  if (!mapped) return unexpected(DriverError::io("allocate pinned host buffer", mapped.error().code));
  return PinnedBuffer(port, *mapped, length);
}

}  // namespace ipu::driver
