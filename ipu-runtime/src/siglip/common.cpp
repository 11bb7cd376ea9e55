#include "common.hpp"

#include "ipu/compiler/lifetimes.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::siglip_detail {

Result<void, DynError> push_c16_bias(compiler::Schedule& schedule, HostTensorSet& host, std::string name,
                                     std::span<const compiler::BlockPlacement> bias_rows, std::uint16_t width,
                                     std::span<const float> values, std::uint64_t resident_from) {
  const std::uint16_t count = IPU_TRY(checked_cast<std::uint16_t>(bias_rows.size()));
  // Each row is the one C16 row of its column block; the rows are 0 and only
  // the column picks the value.
  std::vector<std::uint8_t> bytes = blocked_matrix_f16(bias_rows, 7, [values](std::uint16_t, std::uint16_t column) {
    return column < values.size() ? values[column] : 0.0f;
  });
  IPU_TRY_VOID(host.push(block_binding_typed(std::move(name), count, width, bias_rows, "f16", 2), std::move(bytes)));
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, resident_from, bias_rows));
  return {};
}

}  // namespace ipu::runtime::siglip_detail
