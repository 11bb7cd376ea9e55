// ExchangeError: the error of every exchange operation (timing, instruction
// programs, host transfers), with its fixed display texts and debug renderings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ipu::exchange {

// The largest word count one exchange transfer may carry.
inline constexpr std::uint32_t kMaxExchangeWords = 4148;

// The variants, in declaration order (also the order of their names in debug
// output). Scoped, so `ExchangeErrorKind::Schedule` never clashes with the
// compiler's `Schedule` type.
enum class ExchangeErrorKind : std::uint8_t {
  Tile,           // logical tile out of range (payload: the tile)
  DuplicateTile,  // exchange endpoints equal
  Count,          // word count outside 1..=4148 (payload: the count)
  ReceiverSet,    // invalid multicast receiver set
  Schedule,       // not encodable (payload: a fixed reason text)
  Address,        // tile address not encodable (payload: the address)
  HostPacket,     // host address or length not encodable
};

class ExchangeError {
 public:
  using Kind = ExchangeErrorKind;

  static ExchangeError tile(std::uint16_t logical_tile) { return {Kind::Tile, logical_tile, {}}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  static ExchangeError schedule(std::string_view reason) { return {Kind::Schedule, 0, std::string(reason)}; }
  static ExchangeError address(std::uint32_t tile_address) { return {Kind::Address, tile_address, {}}; }
  static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The numeric payload: the tile of `Tile`, the count of `Count`, the address
  // of `Address`; 0 for the other variants.
  std::uint32_t value() const noexcept { return value_; }
  // The reason text of `Schedule`; empty for the other variants.
  const std::string& reason() const noexcept { return reason_; }

  // Display text, e.g. "exchange count 0 is outside 1..=4148".
  std::string to_string() const;
  // Variant and payload, e.g. Count(0), Schedule("sender delay"), HostPacket.
  std::string debug() const;

  bool operator==(const ExchangeError&) const = default;

 private:
  ExchangeError(Kind kind, std::uint32_t value, std::string reason)
      : kind_(kind), value_(value), reason_(std::move(reason)) {}

  Kind kind_;
  std::uint32_t value_;
  std::string reason_;
};

// The variant name alone ("Tile", "Schedule", ...).
std::string_view kind_name(ExchangeErrorKind kind) noexcept;

}  // namespace ipu::exchange
