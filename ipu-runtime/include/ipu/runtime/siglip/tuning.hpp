// Blocking overrides of the SigLIP encoder layer builder. The tool fills them
// from its tuning settings; 0 in a 16-bit field means "choose automatically"
// (or the fallback named beside the field).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace ipu::runtime {

struct SiglipEncoderTuning {
  std::uint16_t gemm_row_block_rows = 0;  // QKV, attention-output and MLP GEMMs; 0: the row block argument
  bool automatic_gemm_row_blocks = false;  // builder picks the QKV and MLP row blocks (while the above is 0)
  std::uint16_t row_gemm_inner_block_columns = 0;          // 0: 64
  std::uint16_t qkv_inner_block_columns = 0;               // 0: row_gemm_inner_block_columns
  std::uint16_t attention_output_inner_block_columns = 0;  // 0: row_gemm_inner_block_columns
  std::uint16_t mlp_up_inner_block_columns = 0;            // 0: row_gemm_inner_block_columns
  std::uint16_t gemm_output_block_columns = 0;             // 0: automatic
  std::uint16_t qkv_output_block_columns = 0;              // 0: gemm_output_block_columns
  std::uint16_t attention_output_block_columns = 0;        // 0: gemm_output_block_columns
  std::uint16_t mlp_up_output_block_columns = 0;           // 0: gemm_output_block_columns
  std::uint16_t mlp_down_output_block_columns = 0;         // 0: gemm_output_block_columns
  std::uint16_t attention_query_block_rows = 0;            // 0: automatic
  std::uint16_t attention_key_block_rows = 0;              // 0: automatic

  bool operator==(const SiglipEncoderTuning&) const = default;

  // The struct form, fields in declaration order.
  std::string debug() const {
    return fmt::format(
        "SiglipEncoderTuning {{ gemm_row_block_rows: {}, automatic_gemm_row_blocks: {}, "
        "row_gemm_inner_block_columns: {}, qkv_inner_block_columns: {}, "
        "attention_output_inner_block_columns: {}, mlp_up_inner_block_columns: {}, "
        "gemm_output_block_columns: {}, qkv_output_block_columns: {}, attention_output_block_columns: {}, "
        "mlp_up_output_block_columns: {}, mlp_down_output_block_columns: {}, attention_query_block_rows: {}, "
        "attention_key_block_rows: {} }}",
        gemm_row_block_rows, automatic_gemm_row_blocks, row_gemm_inner_block_columns, qkv_inner_block_columns,
        attention_output_inner_block_columns, mlp_up_inner_block_columns, gemm_output_block_columns,
        qkv_output_block_columns, attention_output_block_columns, mlp_up_output_block_columns,
        mlp_down_output_block_columns, attention_query_block_rows, attention_key_block_rows);
  }
};

}  // namespace ipu::runtime
