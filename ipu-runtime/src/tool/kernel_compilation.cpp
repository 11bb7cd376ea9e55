/*
 * Compiles the device kernel objects a schedule needs and returns each object's bytes. First, GEMM
 * row commands are renamed so each name carries its row, inner and output block sizes.
 * compile_objects then reads the distinct kernel names of the compute phases and parses GEMM
 * shapes back out of them. It compiles one GEMM object per distinct shape, plus thirteen fixed
 * kernels and the four objects of one flash-attention variant. It adds fp8 kernels only when the
 * names call for them. The attention objects take the first plan's dimensions, so every plan must
 * agree on them.
 */
#include "ipu/runtime/tool/kernel_compilation.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "ipu/support/invariant.hpp"

namespace ipu::runtime {
namespace {

using elf::ElfError;
using elf::KernelArtifact;
using elf::Toolchain;
using Arguments = std::vector<std::string>;

// Both suffixes are 11 characters, so one length strips either from a kernel name.
constexpr std::string_view kSmallRows = "_small_rows";
constexpr std::string_view kLargeRows = "_large_rows";

// One fixed kernel: its source, label and arguments.
struct FixedKernel {
  std::string_view source;
  std::string_view label;
};

// The thirteen fixed kernels, in compilation (and result) order.
constexpr std::array<FixedKernel, 13> kFixed = {{
    {"static_runtime.S", "runtime"},
    {"add_f16.S", "add-f16"},
    {"add_bias_f16.S", "add-bias-f16"},
    {"relayout_f16.S", "relayout-f16"},
    {"reblock_f16.S", "reblock-f16"},
    {"gelu_relayout_f16.S", "gelu-relayout-f16"},
    {"layer_norm_f16.cpp", "layer-norm-codelet"},
    {"layer_norm_f16.S", "layer-norm-wrapper"},
    {"attention_pack_f16.cpp", "attention-pack-codelet"},
    {"attention_pack_f16.S", "attention-pack-wrapper"},
    {"attention_unpack_f16.cpp", "attention-unpack-codelet"},
    {"attention_unpack_f16.S", "attention-unpack-wrapper"},
    {"worker_support.S", "worker-support"},
}};
// Indices into kFixed, which must track its order: 12 is worker-support, 8 is the attention-pack
// codelet, 10 is the attention-unpack codelet and 6 is the layer-norm codelet.
constexpr std::size_t kWorkerSupport = 12;
constexpr std::size_t kAttentionPackCodelet = 8;
constexpr std::size_t kAttentionUnpackCodelet = 10;
constexpr std::size_t kLayerNormCodelet = 6;

// Compiled only when some command uses expand_f8_f143_to_f16.
constexpr std::array<FixedKernel, 2> kExpansion = {{
    {"expand_f8_f143_to_f16.cpp", "expand-f8-codelet"},
    {"expand_f8_f143_to_f16.S", "expand-f8-wrapper"},
}};
// Compiled only when some kernel name starts with gemm_f8_.
constexpr std::array<FixedKernel, 2> kQuantisation = {{
    {"quantize_a16_to_a32_f143.cpp", "quantize-a16-to-a32-f143-codelet"},
    {"quantize_a16_to_a32_f143.S", "quantize-a16-to-a32-f143-wrapper"},
}};

// One GEMM source serves every GEMM shape and both attention products. Each build is specialized
// through preprocessor definitions.
constexpr std::string_view kGemmSource = "gemm_f16_64_amp.S";

// The flash-attention codelet classes and their kernel symbols, which the
// variant's compilations rename.
struct AttentionKernel {
  std::string_view codelet;
  std::string_view symbol;
};
// Each codelet class and kernel symbol is renamed with the variant's suffixes, so the variant's
// objects carry names tagged with its row counts.
constexpr std::array<AttentionKernel, 12> kAttentionKernels = {{
    {"AttentionSoftmaxSmallQuerySmallKeyF16", "attention_softmax_small_query_small_key_f16"},
    {"AttentionSoftmaxSmallQueryLargeKeyF16", "attention_softmax_small_query_large_key_f16"},
    {"AttentionSoftmaxLargeQuerySmallKeyF16", "attention_softmax_large_query_small_key_f16"},
    {"AttentionSoftmaxLargeQueryLargeKeyF16", "attention_softmax_large_query_large_key_f16"},
    {"AttentionMergeSmallQuerySingleBlockF16", "attention_merge_small_query_single_block_f16"},
    {"AttentionMergeSmallQueryInitialBlockF16", "attention_merge_small_query_initial_block_f16"},
    {"AttentionMergeSmallQueryMiddleBlockF16", "attention_merge_small_query_middle_block_f16"},
    {"AttentionMergeSmallQueryFinalBlockF16", "attention_merge_small_query_final_block_f16"},
    {"AttentionMergeLargeQuerySingleBlockF16", "attention_merge_large_query_single_block_f16"},
    {"AttentionMergeLargeQueryInitialBlockF16", "attention_merge_large_query_initial_block_f16"},
    {"AttentionMergeLargeQueryMiddleBlockF16", "attention_merge_large_query_middle_block_f16"},
    {"AttentionMergeLargeQueryFinalBlockF16", "attention_merge_large_query_final_block_f16"},
}};

// For example, small and large query rows 16 and 32 with small and large key rows 16 and 64 give
// Q16_32K16_64.
std::string class_suffix(const AttentionKernelVariant& v) {
  return fmt::format("Q{}_{}K{}_{}", v.small_query_rows, v.large_query_rows, v.small_key_rows, v.large_key_rows);
}

Result<KernelArtifact, ElfError> compile_one(const Toolchain& toolchain, const std::filesystem::path& build_folder,
                                             std::string_view source, std::string_view label,
                                             const Arguments& arguments) {
  // Sources are resolved against the device source folder, and the object goes into build_folder
  // under label.
  return toolchain.compile(device_source_folder() / source, build_folder, label, arguments);
}

// The arguments of fixed kernel i.
Arguments fixed_arguments(std::size_t i, const AttentionKernelShape& attention) {
  // Only the three codelets get arguments. The pack codelet takes all three attention dimensions,
  // the unpack codelet only the head dimension, and the others compile with none.
  switch (i) {
    case kLayerNormCodelet: return {"-O1"};
    case kAttentionPackCodelet:
      return {"-O1", fmt::format("-DATTENTION_HEAD_DIMENSION={}", attention.head_dimension),
              fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", attention.padded_head_dimension),
              fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", attention.key_block_columns)};
    case kAttentionUnpackCodelet:
      return {"-O1", fmt::format("-DATTENTION_HEAD_DIMENSION={}", attention.head_dimension)};
    default: return {};
  }
}

Arguments gemm_arguments(const GemmShape& s) {
  // The init and accumulate symbols embed kind, rows, inner and output, so every distinct shape
  // exports its own symbols. For example: quarn_gemm_f16_init_rows_16_inner_64_output_64.
  Arguments a = {
      fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", s.inner),
      fmt::format("-DGEMM_OUTPUT_COLUMNS={}", s.output),
      fmt::format("-DGEMM_SMALL_ROWS={}", s.rows),
      "-DGEMM_SINGLE_ROWS=1",
      fmt::format("-DGEMM_INIT_SMALL_SYMBOL=quarn_{}_init_rows_{}_inner_{}_output_{}", s.kind, s.rows, s.inner, s.output),
      fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=quarn_{}_accumulate_rows_{}_inner_{}_output_{}", s.kind, s.rows,
                  s.inner, s.output),
  };
  // Weight-format switches: the f8w kind reads interleaved weights, and the f8 kind uses native
  // fp8.
  if (s.kind == "gemm_f16_f8w") a.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  if (s.kind == "gemm_f8") a.emplace_back("-DGEMM_NATIVE_FP8=1");
  return a;
}

std::optional<std::string_view> gemm_kind(std::string_view prefix) {
  // The longer gemm_f16_f8w_ prefix must be tested before gemm_f16_, which it also matches.
  if (prefix.starts_with("gemm_f16_f8w_")) return "gemm_f16_f8w";
  if (prefix.starts_with("gemm_f16_")) return "gemm_f16";
  if (prefix.starts_with("gemm_f8_")) return "gemm_f8";
  return std::nullopt;
}

// Every plan must carry the first plan's values: one compiled family serves
// them all.
void require_agreeing_attentions(std::span<const AttentionKernelShape> attentions) {
  // Halts the process rather than returning an error. compile_objects calls this only when it
  // reaches the attention-pack codelet.
  if (attentions.empty()) broken_invariant("kernel compilation needs at least one attention plan");
  for (const auto& a : attentions) {
    if (!(a == attentions.front())) {
      broken_invariant(
          "every attention plan carries the first plan's head dimension, padded head dimension and key block "
          "columns");
    }
  }
}

// The distinct kernel names of the compute phases, in order of first use. A
// full graph has about a million commands but a few hundred names, so every
// later question about names is asked once per name.
std::vector<std::string_view> distinct_kernel_names(std::span<const compiler::Phase> phases) {
  // The views point into the commands' own strings and stay valid only while the phases are
  // unchanged.
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& phase : phases) {
    const auto* compute = phase.compute();
    // Phases without compute commands contribute no names.
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (seen.insert(command.key.kernel).second) names.push_back(command.key.kernel);
    }
  }
  return names;
}

// Parses from the right. In ..._rows_16_inner_64_output_128, output is read after _output_ (8
// characters), inner after _inner_ (7), and rows after _rows_ (6), giving 16, 64 and 128.
Result<std::set<GemmShape>, ElfError> shapes_of(std::span<const std::string_view> names) {
  std::set<GemmShape> shapes;
  for (const std::string_view name : names) {
    const std::size_t output_at = name.rfind("_output_");
    // Names lacking any of the three markers, or with an unknown kind prefix, are not GEMM row
    // kernels and are skipped.
    if (output_at == std::string_view::npos) continue;
    const std::string_view head = name.substr(0, output_at);
    const std::size_t inner_at = head.rfind("_inner_");
    if (inner_at == std::string_view::npos) continue;
    const std::string_view rows_head = head.substr(0, inner_at);
    const std::size_t rows_at = rows_head.rfind("_rows_");
    if (rows_at == std::string_view::npos) continue;
    const auto kind = gemm_kind(rows_head.substr(0, rows_at));
    if (!kind) continue;

    // A recognised GEMM name whose number does not parse within 0xFFFF is a link error, not a
    // skip.
    const auto rows = parse_unsigned_decimal(rows_head.substr(rows_at + 6), 0xFFFF);
    if (!rows) return unexpected(ElfError::link(fmt::format("invalid GEMM row operation {}", name)));
    const auto inner = parse_unsigned_decimal(head.substr(inner_at + 7), 0xFFFF);
    if (!inner) return unexpected(ElfError::link(fmt::format("invalid GEMM inner operation {}", name)));
    const auto output = parse_unsigned_decimal(name.substr(output_at + 8), 0xFFFF);
    if (!output) return unexpected(ElfError::link(fmt::format("invalid GEMM output operation {}", name)));
    // The set merges repeated shapes, so each shape is compiled once. It also orders the GEMM
    // objects by GemmShape's comparison.
    shapes.insert({std::string(*kind), static_cast<std::uint16_t>(*rows), static_cast<std::uint16_t>(*inner),
                   static_cast<std::uint16_t>(*output)});
  }
  return shapes;
}

}  // namespace

std::filesystem::path device_source_folder() { return VANTOR_DEVICE_SOURCE_DIR; }

std::filesystem::path kernel_build_folder(const EnvView& env) {
  // The process id keeps concurrent runs from sharing one build folder.
  return elf::temporary_folder(env) / fmt::format("vantor-{}", ::getpid());
}

void specialize_gemm_row_operations(std::span<compiler::Phase> phases, std::size_t start, std::size_t end) {
  // The range is half-open, [start, end), and must lie within phases.
  if (start > end || end > phases.size()) broken_invariant("GEMM specialization range lies outside the phases");
  for (std::size_t p = start; p < end; ++p) {
    auto* compute = phases[p].compute();
    if (compute == nullptr) continue;
    for (auto& command : compute->commands) {
      std::string& name = command.key.kernel;
      // Only names ending in _small_rows or _large_rows are rewritten. Both collapse into one
      // _rows_N form.
      if (name.size() <= 10 || !(name.ends_with(kSmallRows) || name.ends_with(kLargeRows))) continue;
      const std::string_view prefix = std::string_view(name).substr(0, name.size() - kSmallRows.size());
      if (prefix.size() <= 4 || !prefix.starts_with("gemm_")) continue;
      const auto& shape = command.key.shape;
      // The block shape supplies rows, inner and output in that order. Fewer than three entries
      // halts the process.
      if (shape.empty()) broken_invariant("GEMM row specialization requires its block shape");
      if (shape.size() == 1) broken_invariant("GEMM specialization requires its inner block shape");
      if (shape.size() == 2) broken_invariant("GEMM specialization requires its output block shape");
      // For example, gemm_f16_a_small_rows with shape {16, 64, 128} becomes
      // gemm_f16_a_rows_16_inner_64_output_128.
      name = fmt::format("{}_rows_{}_inner_{}_output_{}", prefix, shape[0], shape[1], shape[2]);
    }
  }
}

Result<std::set<GemmShape>, ElfError> collect_gemm_shapes(std::span<const compiler::Phase> phases) {
  return shapes_of(distinct_kernel_names(phases));
}

AttentionKernelShape attention_kernel_shape(const compiler::FlashAttentionPlan& plan) {
  return {plan.head_dimension, plan.padded_head_dimension, plan.key_block_columns};
}

Result<std::array<KernelArtifact, 4>, ElfError> compile_attention_variant(const Toolchain& toolchain,
                                                                         const std::filesystem::path& build_folder,
                                                                         const AttentionKernelShape& attention,
                                                                         const AttentionKernelVariant& variant) {
  // s tags the lower-case symbols and labels, and upper tags the codelet classes.
  const std::string s = variant.suffix();
  const std::string upper = class_suffix(variant);

  Arguments codelet = {
      fmt::format("-DATTENTION_HEAD_DIMENSION={}", attention.head_dimension),
      fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", attention.padded_head_dimension),
      fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", attention.key_block_columns),
      fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", variant.small_query_rows),
      fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", variant.large_query_rows),
      fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", variant.small_key_rows),
      fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", variant.large_key_rows),
  };
  Arguments wrapper;
  for (const auto& k : kAttentionKernels) {
    codelet.push_back(fmt::format("-D{}={}{}", k.codelet, k.codelet, upper));
    wrapper.push_back(fmt::format("-D__runCodelet_{}=__runCodelet_{}{}", k.codelet, k.codelet, upper));
    wrapper.push_back(fmt::format("-Dquarn_{}=quarn_{}_{}", k.symbol, k.symbol, s));
  }
  wrapper.push_back(fmt::format("-Dquarn_attention_f32_to_f16=quarn_attention_f32_to_f16_{}", s));

  // Builds arguments for one attention matrix product with both small and large query row counts.
  // n tags its four symbols.
  auto product = [&](std::string_view n, std::uint16_t inner, std::uint16_t output) {
    return Arguments{
        fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner),
        fmt::format("-DGEMM_OUTPUT_COLUMNS={}", output),
        fmt::format("-DGEMM_SMALL_ROWS={}", variant.small_query_rows),
        fmt::format("-DGEMM_LARGE_ROWS={}", variant.large_query_rows),
        fmt::format("-DGEMM_INIT_SMALL_SYMBOL=quarn_attention_{}_init_small_rows_{}", n, s),
        fmt::format("-DGEMM_INIT_LARGE_SYMBOL=quarn_attention_{}_init_large_rows_{}", n, s),
        fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=quarn_attention_{}_accumulate_small_rows_{}", n, s),
        fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL=quarn_attention_{}_accumulate_large_rows_{}", n, s),
    };
  };

  std::array<KernelArtifact, 4> out;
  // Output order: codelet, wrapper, QK product, PV product.
  out[0] = IPU_TRY(compile_one(toolchain, build_folder, "flash_attention_f16.cpp",
                               fmt::format("flash-attention-codelet-{}", s), codelet));
  out[1] = IPU_TRY(compile_one(toolchain, build_folder, "flash_attention_f16.S",
                               fmt::format("flash-attention-wrapper-{}", s), wrapper));
  out[2] = IPU_TRY(compile_one(toolchain, build_folder, kGemmSource, fmt::format("attention-qk-{}", s),
                               product("qk", attention.padded_head_dimension, attention.key_block_columns)));
  out[3] = IPU_TRY(compile_one(toolchain, build_folder, kGemmSource, fmt::format("attention-pv-{}", s),
                               product("pv", attention.key_block_columns, attention.padded_head_dimension)));
  return out;
}

Result<std::vector<std::vector<std::uint8_t>>, DynError> compile_objects(
    std::span<const compiler::Phase> phases, std::span<const AttentionKernelShape> attentions,
    const AttentionKernelVariant& variant, const EnvView& env) {
  // The SDK root must come from POPLAR_SDK_ENABLED. A missing value fails before anything is
  // compiled.
  const std::string sdk_root = IPU_TRY(required_env("POPLAR_SDK_ENABLED", env));
  const std::filesystem::path build = kernel_build_folder(env);
  const Toolchain toolchain = Toolchain::from_sdk(sdk_root, env);
  // The first plan's values, read once the list has been checked.
  auto attention = [&] { return attentions.empty() ? AttentionKernelShape{} : attentions.front(); };

  std::array<KernelArtifact, kFixed.size()> fixed;
  // The runtime is compiled first, but compilation order differs from result order.
  fixed[0] = IPU_TRY(compile_one(toolchain, build, kFixed[0].source, kFixed[0].label, {}));

  // These are the names after specialization, so GEMM kernels appear as _rows_N_inner_N_output_N
  // names.
  const std::vector<std::string_view> names = distinct_kernel_names(phases);
  std::vector<KernelArtifact> gemms;
  for (const GemmShape& shape : IPU_TRY(shapes_of(names))) {
    const std::string label =
        fmt::format("{}-rows-{}-inner-{}-output-{}", shape.kind, shape.rows, shape.inner, shape.output);
    gemms.push_back(IPU_TRY(compile_one(toolchain, build, kGemmSource, label, gemm_arguments(shape))));
  }
  std::vector<KernelArtifact> fp8;
  if (std::find(names.begin(), names.end(), "expand_f8_f143_to_f16") != names.end()) {
    for (const auto& k : kExpansion) fp8.push_back(IPU_TRY(compile_one(toolchain, build, k.source, k.label, {})));
  }
  if (std::any_of(names.begin(), names.end(), [](std::string_view k) { return k.starts_with("gemm_f8_"); })) {
    for (const auto& k : kQuantisation) fp8.push_back(IPU_TRY(compile_one(toolchain, build, k.source, k.label, {})));
  }
  // Compiles fixed kernels 1 to 11 here. Worker-support (12) is compiled after the attention
  // variant.
  for (std::size_t i = 1; i < kWorkerSupport; ++i) {
    if (i == kAttentionPackCodelet) require_agreeing_attentions(attentions);
    fixed[i] = IPU_TRY(compile_one(toolchain, build, kFixed[i].source, kFixed[i].label, fixed_arguments(i, attention())));
  }
  const auto attention_objects = IPU_TRY(compile_attention_variant(toolchain, build, attention(), variant));
  fixed[kWorkerSupport] =
      IPU_TRY(compile_one(toolchain, build, kFixed[kWorkerSupport].source, kFixed[kWorkerSupport].label, {}));

  // Result order: all thirteen fixed kernels in kFixed order, GEMMs in set order, the four
  // attention objects, then any fp8 kernels.
  std::vector<const KernelArtifact*> order;
  for (const auto& a : fixed) order.push_back(&a);
  for (const auto& a : gemms) order.push_back(&a);
  for (const auto& a : attention_objects) order.push_back(&a);
  for (const auto& a : fp8) order.push_back(&a);
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(order.size());
  // Reads each object file back as bytes; any read failure ends the build.
  for (const KernelArtifact* a : order) objects.push_back(IPU_TRY(elf::read_file(a->object)));
  return objects;
}

}  // namespace ipu::runtime
