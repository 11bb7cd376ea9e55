// The echo executor: host transfers moved between host page 1 and tile
// memory in protocol order, then the completion trap.
#include "ipu/sim/echo_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "protocol.hpp"

namespace ipu::sim {

namespace {

// Transfers are cut into pieces of at most this many bytes, each moved through host page
// kDataPage.
constexpr std::uint32_t kChunkBytes = 4096;
constexpr std::uint32_t kDataPage = 1;

// Returns the first call with that name, or null when there is none.
const package::HostCall* find_call(const package::HostExchange& exchange, std::string_view name) {
  const auto found = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                                  [&](const package::HostCall& call) { return call.name == name; });
  return found == exchange.calls.end() ? nullptr : &*found;
}

std::vector<package::HostSlice> slices_of(std::span<const HostChunk> chunks) {
  std::vector<package::HostSlice> slices;
  for (const HostChunk& chunk : chunks) slices.push_back(chunk_slice(chunk));
  return slices;
}

}  // namespace

// A transfer takes two handshakes, except that with one invocation the last handshake is dropped.
// For example, 3 transfers give 5 phases with one invocation and 6 with two; no transfers give 0.
std::uint64_t host_call_phases(std::size_t transfers, std::uint32_t invocations) {
  if (transfers == 0) return 0;
  return invocations == 1 ? 2 * transfers - 1 : 2 * transfers;
}

// Chunks follow binding order, then slice order. Each binding's host offsets are moved past the
// previous bindings by the running base, which grows by the binding's extent (its largest
// host_offset + length). For example, a 10000-byte slice at host offset 0 gives chunks of 4096,
// 4096 and 1808 bytes at tile address +0, +4096 and +8192, and the next binding starts at 10000.
std::vector<HostChunk> cut_host_chunks(std::span<const package::Binding> bindings, bool to_tile) {
  std::vector<HostChunk> chunks;
  std::uint64_t base = 0;
  for (const package::Binding& binding : bindings) {
    std::uint64_t extent = 0;
    for (const package::BindingSlice& slice : binding.slices) {
      extent = std::max(extent, slice.host_offset + slice.length);
      for (std::uint64_t done = 0; done < slice.length; done += kChunkBytes) {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkBytes, slice.length - done));
        chunks.push_back({to_tile, slice.tile, static_cast<std::uint32_t>(slice.tile_address + done), length,
                          base + slice.host_offset + done});
      }
    }
    base += extent;
  }
  return chunks;
}

package::HostSlice chunk_slice(const HostChunk& chunk) { return {0, chunk.buffer_offset, chunk.length, kDataPage}; }

EchoExecutor::EchoExecutor(const package::Application& application, EchoOptions options) : options_(options) {
  const package::HostExchange& exchange = application.host_exchange;
  // The mark the host must send first depends on the startup mark and the number of tiles.
  expected_final_mark_ = protocol::final_startup_mark(exchange.startup_mark, application.tiles.size());
  for (const package::TileImage& tile : application.tiles) tiles_.push_back(tile.physical_tile);
  required_pages_ = exchange.required_pages;
  command_page_ = exchange.command_page;
  command_offset_ = exchange.command_offset;
  for (const package::Binding& binding : application.outputs) {
    // Only the first slice of the first completion binding is used; completion bindings are then
    // left out of the outputs.
    if (binding.name == "runtime-completion" && !binding.slices.empty()) {
      completion_ = binding.slices.front();
      break;
    }
  }

  resident_ = cut_host_chunks(application.resident, true);
  inputs_ = cut_host_chunks(application.inputs, true);
  std::vector<package::Binding> outputs;
  for (const package::Binding& binding : application.outputs)
    if (binding.name != "runtime-completion") outputs.push_back(binding);
  const package::HostCall* graph = find_call(exchange, "graph");
  // Without a graph call there is one invocation and the expected command word is 0.
  invocations_ = graph != nullptr ? graph->invocations : 1;
  graph_command_ = graph != nullptr ? graph->command_id : 0;
  if (const package::HostCall* initialize = find_call(exchange, "initialize")) initialize_command_ = initialize->command_id;

  // Diagnostic bindings lead the output list and have no host transfers:
  // skip the fewest leading bindings that make the chunks match the graph
  // call's outputs (none when nothing matches; the check below reports it).
  std::size_t leading = 0;
  if (graph != nullptr) {
    // The loop includes skip == outputs.size(), which leaves an empty output list.
    for (std::size_t skip = 0; skip <= outputs.size(); ++skip) {
      const auto chunks = cut_host_chunks(std::span(outputs).subspan(skip), false);
      if (slices_of(chunks) == graph->outputs) {
        leading = skip;
        break;
      }
    }
  }
  // If no skip matches, leading stays 0, so all outputs are kept and check_calls reports the
  // difference.
  outputs_ = cut_host_chunks(std::span(outputs).subspan(leading), false);
  check_calls(exchange);
}

void EchoExecutor::check_calls(const package::HostExchange& exchange) {
  const package::HostCall* initialize = find_call(exchange, "initialize");
  // Resident bindings and an initialize call must both be present or both absent.
  if (resident_.empty() != (initialize == nullptr)) {
    call_mismatches_.push_back(initialize == nullptr ? "resident bindings without an \"initialize\" call"
                                                     : "an \"initialize\" call without resident bindings");
  } else if (initialize != nullptr) {
    if (initialize->inputs != slices_of(resident_) || !initialize->outputs.empty())
      call_mismatches_.push_back("\"initialize\" slices differ from the resident bindings' chunks");
    // Initialize runs once, so every resident transfer takes its full two phases.
    if (initialize->phases != 2 * resident_.size())
      call_mismatches_.push_back(fmt::format("\"initialize\" has {} phases for {} transfers", initialize->phases,
                                             resident_.size()));
  }
  const package::HostCall* graph = find_call(exchange, "graph");
  if (graph == nullptr) return;
  if (graph->inputs != slices_of(inputs_))
    call_mismatches_.push_back("\"graph\" input slices differ from the input bindings' chunks");
  if (graph->outputs != slices_of(outputs_))
    call_mismatches_.push_back("\"graph\" output slices differ from the output bindings' chunks");
  const std::uint64_t phases = host_call_phases(inputs_.size() + outputs_.size(), invocations_);
  if (graph->phases != phases)
    call_mismatches_.push_back(fmt::format("\"graph\" has {} phases where its transfers take {}", graph->phases, phases));
}

// For example, 2 resident chunks, 3 inputs, 1 output and 2 invocations give 2 + 2 × 4 = 10
// transfers.
std::size_t EchoExecutor::transfer_count() const {
  return resident_.size() + std::size_t{invocations_} * (inputs_.size() + outputs_.size());
}

// Callers pass an index below transfer_count. Later invocations reuse the same chunks: in the
// example above, index 7 gives j = (7 − 2) % 4 = 1, which is inputs_[1], and index 5 gives j = 3,
// which is outputs_[0].
const HostChunk& EchoExecutor::transfer(std::size_t index) const {
  if (index < resident_.size()) return resident_[index];
  const std::size_t per_invocation = inputs_.size() + outputs_.size();
  const std::size_t j = (index - resident_.size()) % per_invocation;
  return j < inputs_.size() ? inputs_[j] : outputs_[j - inputs_.size()];
}

void EchoExecutor::on_execute(DeviceAccess& device) {
  // Mismatches found when the executor was built are reported only here.
  for (const std::string& mismatch : call_mismatches_) device.violation(mismatch);
  for (const std::uint32_t tile : tiles_)
    if (!device.tile_loaded(tile)) device.violation(fmt::format("tile {} was never loaded", tile));
}

Reply EchoExecutor::on_mark(DeviceAccess& device, const MarkWrite& write) {
  const bool gs1 = write.reg == HspRegister::Gs1;
  switch (stage_) {
    case Stage::AwaitFinalMark:
      // A wrong or misplaced final mark holds the host and leaves the stage unchanged, so the host
      // may retry.
      if (!gs1 || write.mark != expected_final_mark_) {
        device.violation(fmt::format("final mark {} on {} is not the startup mark {}", write.mark, gs1 ? "GS1" : "GS2",
                                     expected_final_mark_));
        return Reply::Hold;
      }
      stage_ = Stage::AwaitRendezvous;
      return Reply::Acknowledge;

    case Stage::AwaitRendezvous:
      if (gs1) {
        if (write.mark == 1) return Reply::Acknowledge;  // the session starts
        device.violation(fmt::format("GS1 mark {} at session start", write.mark));
        return Reply::Hold;
      }
      // The application may start only once every required host page is attached.
      for (const std::uint32_t page : required_pages_) {
        if (device.host_buffer(page).empty()) {
          device.violation(fmt::format("GS2 before host page {} is attached", page));
          return Reply::Hold;
        }
      }
      stage_ = Stage::Running;
      maybe_complete(device);
      return Reply::Acknowledge;

    case Stage::Running: {
      if (gs1) {
        device.violation(fmt::format("GS1 mark {} while the application runs", write.mark));
        return Reply::Hold;
      }
      // Even handshakes below 2 × transfer_count move transfer handshake / 2; odd handshakes and
      // those past the transfers are only acknowledged. For example, handshake 4 moves transfer 2.
      const std::uint64_t handshake = handshakes_++;
      if (handshake < 2 * transfer_count() && handshake % 2 == 0) move_chunk(device, write, handshake / 2);
      maybe_complete(device);
      return Reply::Acknowledge;
    }
  }
  // Reached only for a stage outside the three handled above.
  return Reply::Hold;
}

void EchoExecutor::move_chunk(DeviceAccess& device, const MarkWrite& write, std::size_t index) {
  // Every transfer's first handshake hands the host page over, an output's
  // too: at a call's start it carries the command word, later the host has
  // read the previous output out of the page the device now fills.
  if (auto unfenced = protocol::unfenced_handover(write, fmt::format("transfer {}", index)))
    device.violation(std::move(*unfenced));
  const HostChunk& chunk = transfer(index);
  const std::size_t per_invocation = inputs_.size() + outputs_.size();
  const bool starts_initialize = index == 0 && !resident_.empty();
  // The command word is checked at the first transfer of initialize and at the first transfer of
  // every graph invocation.
  const bool starts_graph = index >= resident_.size() && (index - resident_.size()) % per_invocation == 0;
  if (starts_initialize || starts_graph) {
    const std::uint32_t expected = starts_initialize ? initialize_command_ : graph_command_;
    const std::span<std::uint8_t> page = device.host_buffer(command_page_);
    std::optional<std::uint32_t> command;
    // When the command page is too short, the command stays empty and compares unequal to the
    // expected value, so the violation is reported.
    if (command_offset_ <= page.size() && page.size() - command_offset_ >= 4) {
      command.emplace();
      std::memcpy(&*command, page.data() + command_offset_, 4);
    }
    if (command != expected) {
      device.violation(fmt::format("command word at the start of transfer {} is not {:#x}", index, expected));
    }
  }

  const std::span<std::uint8_t> page = device.host_buffer(kDataPage);
  // The chunk is checked to fit before the page is cut to its length.
  if (page.size() < chunk.length) {
    device.violation(fmt::format("transfer {} of {} bytes does not fit host page {}", index, chunk.length, kDataPage));
    return;
  }
  const std::span<std::uint8_t> bytes = page.first(chunk.length);
  bool moved = false;
  // Inputs copy the page into tile memory; outputs copy tile memory into the page.
  if (chunk.to_tile) {
    moved = device.memory().write(chunk.tile, chunk.address, bytes);
  } else {
    moved = device.memory().read(chunk.tile, chunk.address, bytes);
  }
  if (!moved) device.violation(fmt::format("transfer {} reaches outside tile {}'s memory", index, chunk.tile));
}

void EchoExecutor::maybe_complete(DeviceAccess& device) {
  // Completion happens once, and only when a completion delay is set.
  if (completed_ || !options_.completion_after) return;
  // With one invocation the last transfer's second handshake is the first
  // final acknowledgement.
  const std::size_t per_invocation = inputs_.size() + outputs_.size();
  // For example, 4 transfers with one invocation give 2 × 4 − 1 = 7 handshakes; with a delay of 2,
  // completion happens at the ninth handshake.
  const std::uint64_t in_calls = 2 * transfer_count() - (invocations_ == 1 && per_invocation > 0 ? 1 : 0);
  if (handshakes_ < in_calls + *options_.completion_after) return;
  completed_ = true;
  // The completion word is written only when a completion binding exists, but the tiles' context 0
  // is replaced in either case.
  if (completion_) device.memory().write_u32(completion_->tile, completion_->tile_address, options_.completion_word);
  for (const std::uint32_t tile : tiles_) device.set_context(tile, 0, ContextState{true, true, 0, 0x4C010});
}

}  // namespace ipu::sim
