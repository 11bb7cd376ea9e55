// The echo executor: what the tiles do for an application, as far as the
// host can observe it, without running any tile code. Made from the
// `Application`, it follows the host-exchange protocol the packaged tile
// programs follow:
// - the final mark (the startup mark, or T / 64) starts the application;
// - the session's GS1 := 1, then one GS2 rendezvous once the required host
//   pages are attached;
// - every host transfer (a binding chunk of at most 4096 bytes) takes two
//   GS2 handshakes; the first moves the chunk between host page 1 and the
//   binding slice's tile address. Resident transfers come once, then per
//   invocation the inputs and then the outputs;
// - after the last transfer the device completes after a set number of
//   final acknowledgements: the completion word at the runtime-completion
//   slice, state 3 on every supervisor. With one invocation the first final
//   acknowledgement is also the last transfer's second handshake; counting
//   starts there.
// An output binding that aliases an input's tile memory therefore returns
// that input: the application "echoes". The executor cuts the bindings into
// chunks itself; a difference from the application's host calls is a
// violation, as are a wrong mark, GS2 before the pages are attached and a
// missing fence before a transfer's first handshake, which hands the host
// page over (an output's too; a call's first carries its command word).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/sim/executor.hpp"

namespace ipu::sim {

// One host transfer: a binding chunk of 1 to 4096 bytes.
struct HostChunk {
  bool to_tile = true;
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::uint64_t buffer_offset = 0;  // in the call's packed input or output

  bool operator==(const HostChunk&) const = default;
};

// The chunks of a binding list: slices in order, cut into pieces of at most
// 4096 bytes; bindings packed back to back by their extent.
std::vector<HostChunk> cut_host_chunks(std::span<const package::Binding> bindings, bool to_tile);
// The host slice that carries a chunk: page 1 at offset 0.
package::HostSlice chunk_slice(const HostChunk& chunk);
// Phases of a call that carries `transfers` transfers per invocation: two
// handshakes each, except that with one invocation the last handshake is
// the first final acknowledgement.
std::uint64_t host_call_phases(std::size_t transfers, std::uint32_t invocations);

struct EchoOptions {
  // Final acknowledgements before the device completes; never when absent.
  // One is what the packaged programs need: with one invocation the first
  // final acknowledgement ends the last transfer.
  std::optional<std::uint32_t> completion_after = 1;
  // The value stored at the completion slice.
  std::uint32_t completion_word = 1;
};

class EchoExecutor final : public TileExecutor {
 public:
  explicit EchoExecutor(const package::Application& application, EchoOptions options = {});

  void on_execute(DeviceAccess& device) override;
  Reply on_mark(DeviceAccess& device, const MarkWrite& write) override;

  // The transfers in protocol order, every invocation included.
  std::size_t transfer_count() const;
  bool completed() const { return completed_; }

 private:
  enum class Stage : std::uint8_t { AwaitFinalMark, AwaitRendezvous, Running };

  const HostChunk& transfer(std::size_t index) const;
  void check_calls(const package::HostExchange& exchange);
  void move_chunk(DeviceAccess& device, const MarkWrite& write, std::size_t index);
  void maybe_complete(DeviceAccess& device);

  EchoOptions options_;
  std::uint32_t expected_final_mark_ = 0;
  std::vector<std::uint32_t> tiles_;
  std::vector<std::uint32_t> required_pages_;
  std::uint32_t command_page_ = 0;
  std::uint64_t command_offset_ = 0;
  std::optional<package::BindingSlice> completion_;
  std::vector<HostChunk> resident_;
  std::vector<HostChunk> inputs_;
  std::vector<HostChunk> outputs_;
  std::uint32_t invocations_ = 1;
  std::uint32_t initialize_command_ = 0;
  std::uint32_t graph_command_ = 0;
  std::vector<std::string> call_mismatches_;

  Stage stage_ = Stage::AwaitFinalMark;
  std::uint64_t handshakes_ = 0;  // GS2 handshakes after the rendezvous
  bool completed_ = false;
};

}  // namespace ipu::sim
