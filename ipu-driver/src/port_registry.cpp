/*
 * Keeps a registry of port factories keyed by device-path prefix, each with a warning text.
 * Registration adds or replaces an entry. Selection picks the longest registered prefix that the
 * path starts with, logs that entry's warning and lets its factory build the port. With no
 * matching prefix, the real driver port is made.
 */
#include "ipu/driver/port_registry.hpp"

#include <vector>

#include "ipu/support/invariant.hpp"
#include "ipu/support/log.hpp"

namespace ipu::driver {

namespace {

constexpr std::string_view kTarget = "ipu_driver";

struct Entry {
  std::string prefix;
  std::string warning;
  PortFactory factory;
};

// Built on first use, so registrations from static initialisers of other
// translation units find it ready whatever their order.
std::vector<Entry>& entries() {
  static std::vector<Entry> registered;
  return registered;
}

}  // namespace

// Registering a prefix that is already present replaces its warning and factory in place, so each
// prefix occurs once.
void register_port_factory(std::string prefix, std::string warning, PortFactory factory) {
  if (prefix.empty()) broken_invariant("a driver port factory needs a path prefix");
  for (Entry& entry : entries()) {
    if (entry.prefix == prefix) {
      entry.warning = std::move(warning);
      entry.factory = std::move(factory);
      return;
    }
  }
  entries().push_back({std::move(prefix), std::move(warning), std::move(factory)});
}

Result<std::unique_ptr<DriverPort>, DriverError> select_driver_port(std::string_view path,
                                                                    const package::Application& application) {
  const Entry* chosen = nullptr;
  for (const Entry& entry : entries()) {
    // Longest match wins: with prefixes "a" and "ab", the path "abc" selects "ab".
    if (path.starts_with(entry.prefix) && (chosen == nullptr || entry.prefix.size() > chosen->prefix.size()))
      chosen = &entry;
  }
  if (chosen == nullptr) return make_real_driver_port();
  IPU_WARN(kTarget, chosen->warning, {"path", std::string(path)});
  return chosen->factory(path, application);
}

}  // namespace ipu::driver
