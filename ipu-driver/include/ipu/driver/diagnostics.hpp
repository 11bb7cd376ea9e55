// Run diagnostics read through the tile debug interface, without the
// tiles' cooperation: the exception a context status word reports, a
// summary of every tile's supervisor state, and the device words behind the
// application's host bindings. The summaries never fail: a failed read
// becomes "error(...)" text, an error count or an omitted entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"

namespace ipu::driver {

// Bits 4 to 7 of a context status word.
class TileException {
 public:
  static TileException from_status(std::uint32_t status) { return TileException((status >> 4) & 0xF); }
  std::uint32_t value() const { return value_; }
  // "TEXCPT_NONE", "TEXCPT_INVALID_PC", ...
  std::string_view name() const;

 private:
  explicit TileException(std::uint32_t value) : value_(value) {}
  std::uint32_t value_;
};

// Counts of the tiles' supervisor states (with the first eight ids of
// each), the exceptions of trapped supervisors, the contexts of running
// tiles and the milestone words of the first eight tiles.
std::string supervisor_state_summary(const Device& device, std::span<const package::TileImage> tiles);

// "name@tile:0xaddress=0x........" for the first 16 slices of the input
// and output bindings (the runtime-completion binding left out).
std::string host_source_summary(const Device& device, const package::Application& application);

}  // namespace ipu::driver
