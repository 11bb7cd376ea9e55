// Moving an encoder layer's closing residual add into the next layer's first
// LayerNorm.
//
// Each encoder layer ends with an in-place FP16 add (the MLP output added
// into the attention residual) and the next layer starts with an affine
// LayerNorm over the same row shards. Run apart, the add costs a phase of its
// own and a write and read of every shard. After a layer is appended,
// `defer_terminal_residual_add` takes that add off the end of the schedule and
// returns what it added; after the next layer is appended,
// `fuse_deferred_residual_into_layer_norm` turns that layer's first LayerNorm
// commands into fused add-and-LayerNorm commands, which take the add's effect
// over (destination += source) besides normalising.
//
// Layer by layer: remember the phase count, append layer i, fuse the pairs
// pending from layer i - 1 from the remembered count on, and (unless i is the
// last layer) defer layer i's add; when pairs come back the two removed
// phases shorten layer i's last profile stage by 2.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// One deferred in-place add: `destination` += `source`. The destination is the
// row shard the next LayerNorm reads.
struct DeferredResidualPair {
  compiler::TensorId destination = 0;
  compiler::TensorId source = 0;
  bool operator==(const DeferredResidualPair&) const = default;
};

// The adds of one removed phase, in command order.
using DeferredResidual = std::vector<DeferredResidualPair>;

// When the schedule ends with an exchange phase without transfers followed by
// a compute phase of only "add_f16" commands, removes both phases and
// returns one pair (output, second input) per add. Otherwise returns nothing
// and leaves the schedule as it was. An add with other than two inputs, or
// whose output is not its first input, fails with "terminal residual add has
// an incompatible command ABI" and removes nothing. Allocations and operation
// ids that name the removed phases are left as they are.
Result<std::optional<DeferredResidual>, DynError> defer_terminal_residual_add(compiler::Schedule& schedule);

// Fuses the pairs into the first phase at or after `first_phase` whose
// commands are all "layer_norm_affine_f16" (there must be one): each command
// whose shard is a pair's destination gets that pair's source as its second
// input and becomes "add_layer_norm_affine_f16" (role "add-and-normalize",
// label "fused residual add and LayerNorm"). Every command must find its
// source, live on its own tile in that phase. Fails with the message naming
// the broken condition; commands fused before a failing one stay fused.
Result<void, DynError> fuse_deferred_residual_into_layer_norm(compiler::Schedule& schedule, std::uint64_t first_phase,
                                                              std::span<const DeferredResidualPair> deferred);

}  // namespace ipu::runtime
