// A SHA-256 over what a built graph holds: every phase with its commands or
// transfers, every allocation in list order, the peak map, and the bindings
// of the host tensors (names, shapes and the tile memory of every slice). Two
// builds with equal digests placed every tensor at the same address in the
// same order. The host tensors' bytes are left out: they come from the model
// generator and the encoders, not from the planners. Used to pin the graphs
// the builders make, so that a change meant only to make them faster is shown
// not to change them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu/compiler/schedule.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/sha256.hpp"

namespace ipu::runtime::testing {

namespace digest_detail {

inline void text(Sha256& h, std::string_view s) {
  h.update_u64_le(s.size());
  h.update(s);
}

inline void bindings(Sha256& h, const std::vector<package::Binding>& list) {
  h.update_u64_le(list.size());
  for (const package::Binding& b : list) {
    text(h, b.name);
    text(h, b.element_type);
    h.update_u64_le(b.shape.size());
    for (const std::uint32_t s : b.shape) h.update_u32_le(s);
    h.update_u64_le(b.slices.size());
    for (const package::BindingSlice& s : b.slices) {
      h.update_u64_le(s.host_offset);
      h.update_u64_le(s.length);
      h.update_u32_le(s.tile);
      h.update_u32_le(s.tile_address);
    }
  }
}

}  // namespace digest_detail

inline void digest_schedule(Sha256& h, const compiler::Schedule& schedule) {
  using digest_detail::text;
  h.update_u16_le(schedule.tiles);
  h.update_u64_le(schedule.layouts.size());
  h.update_u64_le(schedule.phases.size());
  for (const compiler::Phase& phase : schedule.phases) {
    if (const compiler::ComputePhase* compute = phase.compute()) {
      h.update_u16_le(0);
      h.update_u64_le(compute->operation_id);
      h.update_u64_le(compute->commands.size());
      for (const compiler::KernelCommand& c : compute->commands) {
        h.update_u16_le(c.tile);
        h.update_u64_le(c.output);
        h.update_u64_le(c.inputs.size());
        for (const compiler::TensorId id : c.inputs) h.update_u64_le(id);
        h.update_u64_le(c.args.size());
        for (const std::uint32_t a : c.args) h.update_u32_le(a);
        h.update_u64_le(c.key.shape.size());
        for (const std::uint64_t s : c.key.shape) h.update_u64_le(s);
        text(h, c.key.kernel);
        text(h, c.key.role);
        h.update_u32_le(c.alignment);
        h.update_u16_le(c.worker_count);
        h.update_u64_le(c.metadata.size());
        for (const auto& [key, value] : c.metadata) {
          text(h, key);
          text(h, value);
        }
      }
    } else {
      const compiler::ExchangePhase& exchange = *phase.exchange();
      h.update_u16_le(1);
      h.update_u64_le(exchange.transfers.size());
      for (const compiler::ExchangeTransfer& t : exchange.transfers) {
        h.update_u32_le(t.staging ? 1 : 0);
        h.update_u32_le(t.staging.value_or(0));
        h.update_u64_le(t.tensor);
        h.update_u32_le(t.bytes);
        h.update_u16_le(t.source);
        h.update_u16_le(t.destination);
      }
    }
  }
  h.update_u64_le(schedule.allocations.size());
  for (const compiler::Allocation& a : schedule.allocations) {
    h.update_u16_le(static_cast<std::uint16_t>(a.kind.tag));
    h.update_u64_le(a.kind.payload);
    h.update_u64_le(a.tensor);
    h.update_u64_le(a.start);
    h.update_u64_le(a.end);
    h.update_u32_le(a.address);
    h.update_u32_le(a.bytes);
    h.update_u16_le(a.tile);
  }
  h.update_u64_le(schedule.peak_sram.size());
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    h.update_u16_le(tile);
    h.update_u32_le(bytes);
  }
}

inline void digest_host_bindings(Sha256& h, const HostTensorSet& host) {
  digest_detail::bindings(h, host.input_bindings());
  digest_detail::bindings(h, host.constant_bindings());
}

// The hexadecimal digest of a graph under construction.
inline std::string graph_digest(const compiler::Schedule& schedule, const HostTensorSet& host) {
  Sha256 h;
  digest_schedule(h, schedule);
  digest_host_bindings(h, host);
  return to_hex(h.finish());
}

}  // namespace ipu::runtime::testing
