#pragma once

#include <cstdint>

namespace ipu::compiler {

// A tensor identifier, used by allocations, kernel commands, exchange
// transfers and lowered programs. Planners renumber the ids of a child
// schedule when they append it to a parent.
using TensorId = std::uint64_t;

}  // namespace ipu::compiler
