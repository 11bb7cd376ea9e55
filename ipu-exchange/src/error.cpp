/*
 * Renders an ExchangeError as text. kind_name gives each variant its bare name, and to_string
 * builds the display message from the variant's number or reason text. debug puts kind_name in
 * front of the numeric payload or the quoted reason, so the two renderings always name a variant
 * the same way.
 */
#include "ipu/exchange/error.hpp"

#include <fmt/format.h>

#include "ipu/support/format.hpp"

namespace ipu::exchange {

std::string_view kind_name(ExchangeErrorKind kind) noexcept {
  switch (kind) {
    case ExchangeErrorKind::Tile: return "Tile";
    case ExchangeErrorKind::DuplicateTile: return "DuplicateTile";
    case ExchangeErrorKind::Count: return "Count";
    case ExchangeErrorKind::ReceiverSet: return "ReceiverSet";
    case ExchangeErrorKind::Schedule: return "Schedule";
    case ExchangeErrorKind::Address: return "Address";
    case ExchangeErrorKind::HostPacket: return "HostPacket";
  }
  // Reached only when kind holds a value outside the listed enumerators, such as one produced by a
  // cast.
  return "Unknown";
}

std::string ExchangeError::to_string() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    // The upper bound is read from kMaxExchangeWords, so the message follows that constant; a
    // count of 5000 gives "exchange count 5000 is outside 1..=4148".
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value_, kMaxExchangeWords);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", reason_);
    // Printed in lowercase hex with no padding, so an address of 0x57ffe prints as "tile address
    // 0x57ffe is not encodable".
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  return {};
}

std::string ExchangeError::debug() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::Tile:
    case Kind::Count:
    case Kind::Address: return fmt::format("{}({})", name, value_);
    case Kind::Schedule: return fmt::format("{}({})", name, debug_quoted(reason_));
    case Kind::DuplicateTile:
    case Kind::ReceiverSet:
    case Kind::HostPacket: return std::string(name);
  }
  return std::string(name);
}

}  // namespace ipu::exchange
