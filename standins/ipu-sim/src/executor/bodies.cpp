#include "bodies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "words.hpp"

namespace ipu::sim::detail {

namespace {

using elf::native::Family;

// A descriptor holds at most 255 words after the marker, then the exit.
constexpr std::size_t kLongestBody = 257;

// A decoded body with its constants copied out of the words it was read from.
struct Decoded {
  const elf::native::FamilyInfo* family = nullptr;
  std::vector<std::uint32_t> constants;
  std::string name;
};

// The body at `address`: no marker there, or a descriptor that does not
// decode, is an error.
Result<Decoded, std::string> decoded_at(std::span<const std::uint8_t> memory, std::uint32_t address) {
  const auto first = load_word(memory, address);
  if (!first || !elf::native::is_marker(*first)) return unexpected(fmt::format("no native body at 0x{:x}", address));
  const std::size_t offset = address - SparseTileMemory::kBase;
  std::vector<std::uint32_t> words(std::min(kLongestBody, (memory.size() - offset) / 4));
  std::memcpy(words.data(), memory.data() + offset, 4 * words.size());
  auto body = elf::native::decode_body(words);
  if (!body) return unexpected(fmt::format("malformed native body descriptor at 0x{:x}", address));
  return Decoded{body->family, {body->constants.begin(), body->constants.end()}, std::move(body->name)};
}

bool is_kernel(Family f) { return static_cast<std::uint32_t>(f) >= 0x20 && static_cast<std::uint32_t>(f) < 0x40; }
bool is_codelet(Family f) { return static_cast<std::uint32_t>(f) >= 0x40; }

std::uint16_t narrow16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }

// What a wrapper's codelet tells of the attention build.
void learn_from_codelet(NativeBody& body, Family codelet, std::span<const std::uint32_t> c) {
  switch (codelet) {
    case Family::AttentionPackCodelet:  // operand, hd, pd, pkr
      body.carried = {narrow16(c[1]), narrow16(c[2]), narrow16(c[3])};
      break;
    case Family::AttentionSoftmaxCodelet:  // query, key, hd, pd, pkr, ...
    case Family::AttentionMergeCodelet:    // query, position, hd, pd, pkr, ...
      body.carried = {narrow16(c[2]), narrow16(c[3]), narrow16(c[4])};
      break;
    case Family::AttentionUnpackCodelet:  // hd
      body.carried.head_dimension = narrow16(c[0]);
      break;
    default: break;
  }
}

}  // namespace

Result<NativeBody, std::string> read_native_body(std::span<const std::uint8_t> memory, std::uint32_t address) {
  auto decoded = decoded_at(memory, address);
  if (!decoded) return unexpected(std::move(decoded).error());

  NativeBody body;
  body.info = decoded->family;
  body.family = decoded->family->family;
  body.name = std::move(decoded->name);
  body.constants = std::move(decoded->constants);
  if (!is_kernel(body.family)) return body;

  body.kernel = true;
  constexpr std::string_view kPrefix = "quarn_";
  if (!body.name.starts_with(kPrefix))
    return unexpected(fmt::format("kernel body {} at 0x{:x} is not named quarn_...", body.name, address));
  body.kernel_name = body.name.substr(kPrefix.size());
  body.attention_kernel = body.kernel_name.starts_with("attention_");

  if (body.family == Family::Gemm) {  // accumulate, rows, inner, columns, element kind
    const std::uint32_t rows = body.constants[1], inner = body.constants[2], columns = body.constants[3];
    body.shape = {rows, inner, columns};
    body.flops = 2ull * rows * inner * columns;
    if (body.kernel_name.starts_with("attention_qk_")) {
      body.carried.padded_head_dimension = narrow16(inner);
      body.carried.key_block_columns = narrow16(columns);
    } else if (body.kernel_name.starts_with("attention_pv_")) {
      body.carried.key_block_columns = narrow16(inner);
      body.carried.padded_head_dimension = narrow16(columns);
    }
  } else if (body.family == Family::CodeletWrapper) {  // codelet, worker routine
    const auto codelet = decoded_at(memory, body.constants[0]);
    if (!codelet || !is_codelet(codelet->family->family)) {
      return unexpected(fmt::format("kernel {}: its codelet at 0x{:x} is not a codelet body", body.kernel_name,
                                    body.constants[0]));
    }
    const auto worker = decoded_at(memory, body.constants[1]);
    if (!worker || worker->family->family != Family::WorkerRunCodelets) {
      return unexpected(fmt::format("kernel {}: its worker routine at 0x{:x} is not worker_run_codelets",
                                    body.kernel_name, body.constants[1]));
    }
    learn_from_codelet(body, codelet->family->family, codelet->constants);
  }

  if (!body.attention_kernel || body.teaches_attention()) {
    auto model = kernel_models::find_kernel(body.kernel_name, body.carried, body.shape);
    if (!model) return unexpected(model.error().to_string());
    body.model = std::move(*model);
  }
  return body;
}

Result<kernel_models::KernelModel, std::string> learnt_kernel_model(
    const NativeBody& body, const std::optional<kernel_models::KernelConstants>& learnt) {
  // An attention body whose descriptors lack some build constants: the
  // ones it carries hold; the tile's earlier attention bodies (one variant
  // per image) give the rest; what neither gives and the model does not
  // read is set to what the model accepts.
  kernel_models::KernelConstants c = body.carried;
  if (c.head_dimension == 0) {
    if (learnt && (c.padded_head_dimension == 0 || learnt->padded_head_dimension == c.padded_head_dimension)) {
      c.head_dimension = learnt->head_dimension;
    } else if (body.family == Family::AttentionF32ToF16) {
      return unexpected(fmt::format("kernel {} needs the head dimension of an attention body run before it on its tile",
                                    body.kernel_name));
    } else {
      c.head_dimension = c.padded_head_dimension;  // the products do not read it
    }
  }
  if (c.padded_head_dimension == 0) {
    c.padded_head_dimension = learnt && learnt->head_dimension == c.head_dimension
                                  ? learnt->padded_head_dimension
                                  : static_cast<std::uint16_t>((c.head_dimension + 15) / 16 * 16);
  }
  if (c.key_block_columns == 0) c.key_block_columns = learnt ? learnt->key_block_columns : c.padded_head_dimension;
  auto model = kernel_models::find_kernel(body.kernel_name, c, body.shape);
  if (!model) return unexpected(model.error().to_string());
  return std::move(*model);
}

}  // namespace ipu::sim::detail
