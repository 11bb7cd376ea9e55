/*
 * Parses the injected-fault option and checks its weight-byte faults against the application.
 * parse_injected_faults splits the text at ';' into faults and each fault at ':' into fields, then
 * recognises a fixed set of forms and fills one InjectedFaults value. Any malformed part fails the
 * whole text. check_injected_faults runs later, once the application is known, and looks only at
 * byte flips.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/sim/program_executor.hpp"

namespace ipu::sim {

namespace {

// Always returns at least one part: an empty text gives one empty part, and adjacent separators
// give empty parts, so "a;;b" yields three.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

template <class T>
bool number(std::string_view text, T& value, int base = 10) {
  // The whole text must be a number in the given base. from_chars rejects a leading '+' or spaces,
  // and an empty text fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A byte mask: decimal or 0x hexadecimal, 1..255.
bool mask_number(std::string_view text, std::uint8_t& mask) {
  unsigned value = 0;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  // Example: "0x80" parses as 128 in base 16, while "0" and "256" are rejected.
  if (!number(hex ? text.substr(2) : text, value, hex ? 16 : 10) || value == 0 || value > 0xFF) return false;
  mask = static_cast<std::uint8_t>(value);
  return true;
}

constexpr std::string_view kForms =
    "receive:EXCHANGE:CYCLES[:TILE], columns:KERNEL:FIRST:SECOND, weight-byte:BINDING:OFFSET:MASK, softmax-uniform "
    "or score-scale:head_dim";

}  // namespace

Result<InjectedFaults, std::string> parse_injected_faults(std::string_view text) {
  InjectedFaults faults;
  // An empty option means no faults, but a trailing ';' gives an empty part that matches no form.
  if (text.empty()) return faults;
  for (const std::string_view part : split(text, ';')) {
    const std::vector<std::string_view> f = split(part, ':');
    bool ok = false;
    if (f[0] == "receive" && (f.size() == 3 || f.size() == 4)) {
      InjectedFaults::ReceiveShift shift;
      // A zero shift is rejected, and the optional fourth field names one tile. A later receive
      // fault replaces an earlier one.
      ok = number(f[1], shift.exchange) && number(f[2], shift.cycles) && shift.cycles != 0;
      if (ok && f.size() == 4) ok = number(f[3], shift.tile.emplace());
      if (ok) faults.receive_shift = shift;
    } else if (f[0] == "columns" && f.size() == 4) {
      InjectedFaults::ColumnSwap swap{std::string(f[1])};
      // The two column numbers must differ and each be below 16.
      ok = !swap.kernel.empty() && number(f[2], swap.first) && number(f[3], swap.second) && swap.first < 16 &&
           swap.second < 16 && swap.first != swap.second;
      if (ok) faults.column_swaps.push_back(std::move(swap));
    } else if (f[0] == "weight-byte" && f.size() == 4) {
      InjectedFaults::ByteFlip flip{std::string(f[1])};
      ok = !flip.binding.empty() && number(f[2], flip.offset) && mask_number(f[3], flip.mask);
      if (ok) faults.byte_flips.push_back(std::move(flip));
    } else if (f[0] == "softmax-uniform" && f.size() == 1) {
      faults.uniform_softmax = ok = true;
    } else if (f[0] == "score-scale" && f.size() == 2 && f[1] == "head_dim") {
      faults.scores_over_head_dim = ok = true;
    }
    if (!ok) return unexpected(fmt::format("injected fault \"{}\" is none of {}", part, kForms));
  }
  return faults;
}

Result<void, std::string> check_injected_faults(const InjectedFaults& faults, const package::Application& application) {
  for (const InjectedFaults::ByteFlip& flip : faults.byte_flips) {
    const auto binding = std::find_if(application.resident.begin(), application.resident.end(),
                                      [&](const package::Binding& b) { return b.name == flip.binding; });
    if (binding == application.resident.end())
      return unexpected(fmt::format("injected fault names no constant host tensor {}", flip.binding));
    const bool held = std::any_of(binding->slices.begin(), binding->slices.end(), [&](const package::BindingSlice& s) {
      // Written as a difference so that host_offset + length cannot overflow.
      return flip.offset >= s.host_offset && flip.offset - s.host_offset < s.length;
    });
    if (!held) {
      return unexpected(
          fmt::format("injected fault names byte {} of {}, which no tile slice holds", flip.offset, flip.binding));
    }
  }
  return {};
}

}  // namespace ipu::sim
