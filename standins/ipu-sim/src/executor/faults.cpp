#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/sim/program_executor.hpp"

namespace ipu::sim {

namespace {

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
bool number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

Result<InjectedFaults, std::string> parse_injected_faults(std::string_view text) {
  InjectedFaults faults;
  if (text.empty()) return faults;
  for (const std::string_view part : split(text, ';')) {
    const std::vector<std::string_view> f = split(part, ':');
    bool ok = false;
    if (f[0] == "receive" && (f.size() == 3 || f.size() == 4)) {
      InjectedFaults::ReceiveShift shift;
      ok = number(f[1], shift.exchange) && number(f[2], shift.cycles) && shift.cycles != 0;
      if (ok && f.size() == 4) ok = number(f[3], shift.tile.emplace());
      if (ok) faults.receive_shift = shift;
    } else if (f[0] == "columns" && f.size() == 4) {
      InjectedFaults::ColumnSwap swap{std::string(f[1])};
      ok = !swap.kernel.empty() && number(f[2], swap.first) && number(f[3], swap.second) && swap.first < 16 &&
           swap.second < 16 && swap.first != swap.second;
      if (ok) faults.column_swaps.push_back(std::move(swap));
    }
    if (!ok) {
      return unexpected(fmt::format(
          "injected fault \"{}\" is neither receive:EXCHANGE:CYCLES[:TILE] nor columns:KERNEL:FIRST:SECOND", part));
    }
  }
  return faults;
}

}  // namespace ipu::sim
