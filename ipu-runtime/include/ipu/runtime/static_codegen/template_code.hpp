// The code of static templates: how a template value is loaded into a
// register, one body per template plan (a subroutine every instance calls),
// and the tile's exchange trampoline that runs an exchange program with or
// without the worker barrier.
//
// Registers inside template code: 0 call guard and exchange-work flag, 1
// scratch base of record and shared-table loads, 2..9 kernel operands, 8 the
// exchange plan (and the kernel target of calls of up to six words), 9 the
// link of the body and trampoline calls, 10 the link of kernels and exchange
// programs, 11 the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu/runtime/static_codegen/template_plan.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

// Appends the words that load `value` into `reg`. Record columns below
// `record_split` are read from the lower record block (body-frame word 0),
// the others from the upper block (word 1); shared words from the table at
// `shared_table_address`. Errors: "setzi operand", "ld32 operand".
Result<void, DynError> emit_template_value(TileCode& code, const TemplateValue& value, std::uint32_t reg,
                                           std::uint32_t shared_table_address, std::uint32_t record_split);

// Appends one template body. `reload` loads the record block addresses from
// the caller's frame (every instance uses the same two addresses);
// `samples`, when given, holds one after-step sample flag per body step.
Result<void, DynError> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                 const SymbolMap& symbols, std::uint32_t trampoline_address,
                                                 std::uint32_t code_base, bool reload,
                                                 const std::vector<bool>* samples);

// Appends the six-word exchange trampoline: the exchange entry word, the
// worker barrier unless register 0 is zero, the exchange program in register
// 8 (returning through register 10), and the return through register 9.
Result<void, DynError> emit_static_template_exchange(TileCode& code, std::uint32_t barrier_address,
                                                     std::uint32_t code_base);

}  // namespace ipu::runtime::static_codegen
