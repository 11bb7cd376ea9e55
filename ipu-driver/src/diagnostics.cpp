// Supervisor state and host source summaries of a device run.
#include "ipu/driver/diagnostics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

#include "ipu/support/format.hpp"

namespace ipu::driver {

namespace {

// These caps bound the summaries: eight tile ids per state, eight decoded trapped tiles, eight
// completion words and sixteen host source entries.
constexpr std::size_t kListedIds = 8;
constexpr std::size_t kListedExceptions = 8;
constexpr std::size_t kMilestoneTiles = 8;
constexpr std::size_t kSourceEntries = 16;
// Every state query here reads context 0 as the supervisor.
constexpr std::uint32_t kSupervisor = 0;
constexpr std::uint32_t kInactiveReader = 1;  // the worker that reads while the supervisor is idle
// Context state 3 is treated as trapped and state 1 as running; `supervisor_state_summary` counts
// states 0 to 3 separately.
constexpr std::uint32_t kTrapped = 3;
constexpr std::uint32_t kRunning = 1;

// Indexed by the low four bits of a status, so every status value maps to one of these sixteen
// names.
constexpr std::array<std::string_view, 16> kExceptionNames = {
    "TEXCPT_NONE",          "TEXCPT_RBRK",        "TEXCPT_PBRK0",       "TEXCPT_PBRK1",
    "TEXCPT_BOS",           "TEXCPT_FP",          "TEXCPT_CONFLICT",    "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP",  "TEXCPT_INVALID_PC",  "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",       "TEXCPT_MEMERR",      "TEXCPT_IBRK",
};

// Produces text such as "error(device timeout: ...)", so one failed read appears in place instead
// of ending the whole summary.
std::string error_text(const DriverError& error) { return fmt::format("error({})", error.to_string()); }

// Ok(value) or Err(debug rendering of the error).
std::string render_result(const Result<std::uint32_t, DriverError>& result) {
  return result ? fmt::format("Ok({})", *result) : fmt::format("Err({})", result.error().debug());
}

// ["a", "b"] with each text quoted and escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// A word of tile memory read the way the diagnostics read it: through the
// supervisor when it is in a non-zero state, through worker 1 as an
// inactive context when the supervisor is idle.
Result<std::uint32_t, DriverError> read_diagnostic_word(const Device& device, std::uint32_t tile,
                                                        std::uint32_t address) {
  // If the state read fails, `IPU_TRY` returns that error and neither word read is tried.
  const std::uint32_t state = IPU_TRY(device.tile_context_state(tile, kSupervisor));
  if (state != 0) return device.read_tile_word(tile, address);
  return device.read_tile_word_from_inactive_context(tile, kInactiveReader, address);
}

// Status and program counter are read independently. A failed status yields
// "12:status=error(...),pc=...", while a failed pc still prints the exception name, as in
// "12:TEXCPT_FP@error(...)".
std::string exception_entry(const Device& device, std::uint32_t tile) {
  const Result<std::uint32_t, DriverError> status = device.read_tile_context_status(tile, kSupervisor);
  const Result<std::uint32_t, DriverError> pc = device.read_tile_program_counter(tile, kSupervisor);
  const std::string pc_text = pc ? fmt::format("{}", Hex{*pc}) : error_text(pc.error());
  if (!status) return fmt::format("{}:status={},pc={}", tile, error_text(status.error()), pc_text);
  return fmt::format("{}:{}@{}", tile, TileException::from_status(*status).name(), pc_text);
}

// Reads all seven context states; any failure reduces the entry to "tile:error(...)". Otherwise it
// lists only trapped workers (contexts 1–6). For example, states [1, 0, 3, 0, 0, 0, 0] on tile 5
// give "5:[1, 0, 3, 0, 0, 0, 0]/[...]" with one entry for c2.
std::string active_entry(const Device& device, std::uint32_t tile) {
  std::array<std::uint32_t, 7> states{};
  for (std::uint32_t c = 0; c < states.size(); ++c) {
    const Result<std::uint32_t, DriverError> state = device.tile_context_state(tile, c);
    if (!state) return fmt::format("{}:{}", tile, error_text(state.error()));
    states[c] = *state;
  }
  std::vector<std::string> workers;
  for (std::uint32_t c = 1; c < states.size(); ++c) {
    if (states[c] != kTrapped) continue;
    const Result<std::uint32_t, DriverError> status = device.read_tile_worker_status(tile, c);
    const Result<std::uint32_t, DriverError> pc = device.read_tile_program_counter(tile, c);
    if (status && pc) {
      workers.push_back(fmt::format("c{}:{}@{}", c, TileException::from_status(*status).name(), Hex{*pc}));
    } else {
      // When either read fails, both results are shown in their Ok/Err debug form instead of a
      // decoded exception name.
      workers.push_back(fmt::format("c{}:status={},pc={}", c, render_result(status), render_result(pc)));
    }
  }
  return fmt::format("{}:[{}]/{}", tile, fmt::join(states, ", "), quoted_list(workers));
}

}  // namespace

std::string_view TileException::name() const { return kExceptionNames[value_ & 0xF]; }

// One pass classifies each tile by supervisor state, and a tile whose state cannot be read only
// adds to `errors`. Counts stay exact while each id list stops at eight. Only the first eight
// trapped tiles are decoded, but every running tile gets a full context listing.
std::string supervisor_state_summary(const Device& device, std::span<const package::TileImage> tiles) {
  std::array<std::size_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> ids;
  std::size_t errors = 0;
  std::vector<std::uint32_t> trapped;
  std::vector<std::uint32_t> running;
  for (const package::TileImage& image : tiles) {
    const std::uint32_t tile = image.physical_tile;
    const Result<std::uint32_t, DriverError> state = device.tile_context_state(tile, kSupervisor);
    if (!state) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (ids[*state].size() < kListedIds) ids[*state].push_back(tile);
    if (*state == kTrapped) trapped.push_back(tile);
    if (*state == kRunning) running.push_back(tile);
  }

  std::vector<std::string> exceptions;
  for (std::size_t i = 0; i < trapped.size() && i < kListedExceptions; ++i)
    exceptions.push_back(exception_entry(device, trapped[i]));
  std::vector<std::string> active;
  for (const std::uint32_t tile : running) active.push_back(active_entry(device, tile));
  std::vector<std::string> milestones;
  for (std::size_t i = 0; i < tiles.size() && i < kMilestoneTiles; ++i) {
    const package::TileImage& image = tiles[i];
    // The milestone is the word just after each tile's completion address, read for the first
    // eight tiles in the order given.
    const std::uint64_t address = std::uint64_t{image.completion_address} + 4;
    // The sum is taken in 64 bits, so 0xFFFFFFFC + 4 = 0x100000000 is reported as an invalid
    // address instead of wrapping to 0.
    const Result<std::uint32_t, DriverError> word =
        address > 0xFFFFFFFF ? Result<std::uint32_t, DriverError>(unexpected(DriverError::invalid(
                                   fmt::format("invalid tile memory address {}", Hex{address}))))
                             : read_diagnostic_word(device, image.physical_tile, static_cast<std::uint32_t>(address));
    milestones.push_back(fmt::format("{}:{}", image.physical_tile, word ? fmt::format("{}", Hex{*word}) : error_text(word.error())));
  }

  return fmt::format(
      "0={} [{}], 1={} [{}], 2={} [{}], 3={} [{}], errors={}, supervisor_exceptions={}, active_contexts={}, "
      "milestones={}",
      counts[0], fmt::join(ids[0], ", "), counts[1], fmt::join(ids[1], ", "), counts[2], fmt::join(ids[2], ", "),
      counts[3], fmt::join(ids[3], ", "), errors, quoted_list(exceptions), quoted_list(active), quoted_list(milestones));
}

// Walks inputs, then outputs, skips the binding named "runtime-completion" and reads one word per
// slice.
std::string host_source_summary(const Device& device, const package::Application& application) {
  std::vector<std::string> entries;
  for (const auto* bindings : {&application.inputs, &application.outputs}) {
    for (const package::Binding& binding : *bindings) {
      if (binding.name == "runtime-completion") continue;
      for (const package::BindingSlice& slice : binding.slices) {
        // The cap is checked before each read, so at most sixteen words are read, even if that
        // stops part way through a binding.
        if (entries.size() == kSourceEntries) return fmt::format("{}", fmt::join(entries, ", "));
        const Result<std::uint32_t, DriverError> word = read_diagnostic_word(device, slice.tile, slice.tile_address);
        entries.push_back(fmt::format("{}@{}:{:#x}={}", binding.name, slice.tile, slice.tile_address,
                                      word ? fmt::format("0x{:08x}", *word) : error_text(word.error())));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace ipu::driver
