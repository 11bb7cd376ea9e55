/*
 * Builds the synthetic model files. write_siglip_model creates the folder, writes "config.json"
 * through write_text_file, then pairs every name and shape from siglip_tensor_shapes with a fill
 * callback over generated::tensor_values. write_safetensors orders those sources by name, lays out
 * a JSON header of consecutive data offsets, and streams each tensor's bytes through one reused
 * buffer. write_reference_archive uses the same writer for its single "pixel_values" tensor. Both
 * writers fill a ".partial" file beside the target and rename it into place only after every write
 * and the close succeed, unlinking it otherwise.
 */
#include "ipu/models/siglip_generator.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>

#include "ipu/support/narrow.hpp"
#include "siglip_weight_values.hpp"

namespace ipu::models {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes the values of `value` into a float buffer on the pool; each element
// depends on its index only.
void fill_values(const generated::ValueOf& value, std::span<std::byte> out) {
  // A trailing remainder of fewer than four bytes is left untouched; callers size buffers as
  // element count times four, so there is none.
  const std::size_t n = out.size() / sizeof(float);
  // Chunks of 65536 elements are handed to the TBB pool; because each value depends only on its
  // index, the bytes are the same whatever the split or thread order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const float v = value(i);
      // memcpy stores the float into the byte buffer without assuming the span is aligned for
      // float.
      std::memcpy(out.data() + i * sizeof(float), &v, sizeof(float));
    }
  });
}

// An empty shape gives 1, a scalar; any zero dimension gives 0. Overflow is not checked here, so
// it is only used after byte_count has accepted the shape.
std::size_t element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (const std::size_t d : shape) n *= d;
  return n;
}

// The byte count of a tensor, or nothing when it does not fit a size.
bool byte_count(const TensorSource& t, std::size_t& bytes) {
  // Starts from the element size and multiplies in each dimension, so a [3, 4] F32 tensor gives 4
  // x 3 x 4 = 48 bytes; checked_mul failing on any step rejects the tensor.
  bytes = dtype_size(t.dtype);
  for (const std::size_t d : t.shape) {
    if (!checked_mul(bytes, d, bytes)) return false;
  }
  return true;
}

Result<void, ModelError> write_all(int fd, const std::filesystem::path& file, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  // write may accept fewer bytes than asked, so the loop advances past what was written and
  // retries the rest; an interrupted call is simply repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(ModelError::io(fmt::format("cannot write {}", file.string()), last_error()));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, ModelError> write_text_file(const std::filesystem::path& file, std::string_view text) {
  // The temporary lies beside the target, so the rename stays within one directory and replaces
  // any existing file in one step.
  const std::filesystem::path temporary = file.string() + ".partial";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(ModelError::io(fmt::format("cannot create {}", temporary.string()), last_error()));
  auto written = write_all(fd, temporary, text.data(), text.size());
  // A close failure is reported only when the writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written)
    written = unexpected(ModelError::io(fmt::format("cannot close {}", temporary.string()), last_error()));
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0)
    written = unexpected(ModelError::io(fmt::format("cannot rename {}", temporary.string()), last_error()));
  // Any failure removes the temporary, so neither a half-written file nor a stale ".partial" is
  // left behind.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

// Head size 64 / 2 = 32 and a 16 / 4 = 4 by 4 patch grid, 16 positions.
SiglipVisionConfig tiny_siglip_config() {
  return SiglipVisionConfig{.hidden_size = 64,
                            .image_size = 16,
                            .intermediate_size = 100,
                            .layer_norm_eps = 1e-6f,
                            .num_attention_heads = 2,
                            .num_channels = 3,
                            .num_hidden_layers = 3,
                            .patch_size = 4};
}

// Head size 1152 / 16 = 72; the grid is 384 / 14 = 27 by integer division, 729 positions.
SiglipVisionConfig so400m_siglip_config() {
  return SiglipVisionConfig{.hidden_size = 1152,
                            .image_size = 384,
                            .intermediate_size = 4304,
                            .layer_norm_eps = 1e-6f,
                            .num_attention_heads = 16,
                            .num_channels = 3,
                            .num_hidden_layers = 27,
                            .patch_size = 14};
}

Result<void, ModelError> write_safetensors(const std::filesystem::path& file, std::span<const TensorSource> tensors) {
  // The map sorts by name; with a duplicate name emplace keeps the first source and drops the
  // later ones.
  std::map<std::string, const TensorSource*> ordered;
  for (const TensorSource& t : tensors) ordered.emplace(t.name, &t);

  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::size_t offset = 0;
  // The size of the one buffer reused for every tensor's bytes.
  std::size_t largest = 0;
  for (const auto& [name, t] : ordered) {
    std::size_t bytes = 0;
    // checked_add overwrites bytes with offset + bytes, so the subtraction below recovers the
    // tensor's size: at offset 256, a [64] F32 tensor gives 256, then 512, then 256 again, and its
    // data_offsets become [256, 512], counted from the end of the header.
    if (!byte_count(*t, bytes) || !checked_add(offset, bytes, bytes))
      return unexpected(ModelError::invalid(fmt::format("tensor {} is too large to write", name)));
    bytes -= offset;
    header[name] = {{"dtype", std::string(dtype_name(t->dtype))},
                    {"shape", t->shape},
                    {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    largest = std::max(largest, bytes);
  }
  std::string text = header.dump();
  // Pads the header to a multiple of 8: a 77-byte dump gets (8 - 5) % 8 = 3 blanks and becomes 80,
  // while an 80-byte dump gets (8 - 0) % 8 = 0.
  text.append((8 - (text.size() % 8)) % 8, ' ');
  const std::uint64_t length = text.size();

  const std::filesystem::path temporary = file.string() + ".partial";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(ModelError::io(fmt::format("cannot create {}", temporary.string()), last_error()));
  // The writes run in a lambda so that an early return from IPU_TRY_VOID still reaches the close
  // and the unlink below.
  auto result = [&]() -> Result<void, ModelError> {
    // The 8-byte header length comes first, then the header, then the data in the same name order
    // the offsets were assigned in.
    IPU_TRY_VOID(write_all(fd, temporary, &length, sizeof length));
    IPU_TRY_VOID(write_all(fd, temporary, text.data(), text.size()));
    // The buffer is reused: each tensor's span covers only its own leading bytes of it.
    std::vector<std::byte> buffer(largest);
    for (const auto& [name, t] : ordered) {
      const std::span<std::byte> bytes(buffer.data(), element_count(t->shape) * dtype_size(t->dtype));
      if (t->fill) t->fill(bytes);
      IPU_TRY_VOID(write_all(fd, temporary, bytes.data(), bytes.size()));
    }
    return {};
  }();
  if (::close(fd) != 0 && result)
    result = unexpected(ModelError::io(fmt::format("cannot close {}", temporary.string()), last_error()));
  if (result && ::rename(temporary.c_str(), file.c_str()) != 0)
    result = unexpected(ModelError::io(fmt::format("cannot rename {}", temporary.string()), last_error()));
  if (!result) ::unlink(temporary.c_str());
  return result;
}

// Doubled braces are literal braces for fmt; layer_norm_eps prints in fmt's shortest form that
// reads back as the same float.
std::string siglip_config_json(const SiglipVisionConfig& c) {
  return fmt::format(
      "{{\n"
      "  \"architectures\": [\"SiglipModel\"],\n"
      "  \"model_type\": \"siglip\",\n"
      "  \"vision_config\": {{\n"
      "    \"hidden_size\": {},\n"
      "    \"image_size\": {},\n"
      "    \"intermediate_size\": {},\n"
      "    \"layer_norm_eps\": {},\n"
      "    \"model_type\": \"siglip_vision_model\",\n"
      "    \"num_attention_heads\": {},\n"
      "    \"num_channels\": {},\n"
      "    \"num_hidden_layers\": {},\n"
      "    \"patch_size\": {}\n"
      "  }}\n"
      "}}\n",
      c.hidden_size, c.image_size, c.intermediate_size, c.layer_norm_eps, c.num_attention_heads, c.num_channels,
      c.num_hidden_layers, c.patch_size);
}

std::vector<TensorShape> siglip_tensor_shapes(const SiglipVisionConfig& c) {
  const std::size_t d = c.hidden_size;
  const std::size_t inter = c.intermediate_size;
  const std::size_t p = c.patch_size;
  // A zero patch size would divide by zero, so it yields an empty grid and a position embedding
  // with no rows.
  const std::size_t grid = p == 0 ? 0 : c.image_size / p;
  std::vector<TensorShape> out = {
      {"vision_model.embeddings.patch_embedding.weight", {d, c.num_channels, p, p}},
      {"vision_model.embeddings.patch_embedding.bias", {d}},
      {"vision_model.embeddings.position_embedding.weight", {grid * grid, d}},
      {"vision_model.post_layernorm.weight", {d}},
      {"vision_model.post_layernorm.bias", {d}},
      {"vision_model.head.probe", {1, 1, d}},
      {"vision_model.head.attention.in_proj_weight", {3 * d, d}},
      {"vision_model.head.attention.in_proj_bias", {3 * d}},
      {"vision_model.head.attention.out_proj.weight", {d, d}},
      {"vision_model.head.attention.out_proj.bias", {d}},
      {"vision_model.head.layernorm.weight", {d}},
      {"vision_model.head.layernorm.bias", {d}},
      {"vision_model.head.mlp.fc1.weight", {inter, d}},
      {"vision_model.head.mlp.fc1.bias", {inter}},
      {"vision_model.head.mlp.fc2.weight", {d, inter}},
      {"vision_model.head.mlp.fc2.bias", {d}},
  };
  for (std::size_t layer = 0; layer < c.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}.", layer);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      out.push_back({prefix + norm + ".weight", {d}});
      out.push_back({prefix + norm + ".bias", {d}});
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      out.push_back({prefix + "self_attn." + proj + ".weight", {d, d}});
      out.push_back({prefix + "self_attn." + proj + ".bias", {d}});
    }
    out.push_back({prefix + "mlp.fc1.weight", {inter, d}});
    out.push_back({prefix + "mlp.fc1.bias", {inter}});
    out.push_back({prefix + "mlp.fc2.weight", {d, inter}});
    out.push_back({prefix + "mlp.fc2.bias", {d}});
  }
  // Plain string order, so "layers.10." comes before "layers.2."; this matches the order
  // write_safetensors uses.
  std::sort(out.begin(), out.end(), [](const TensorShape& a, const TensorShape& b) { return a.name < b.name; });
  return out;
}

Result<void, ModelError> write_siglip_model(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                                            std::uint64_t seed) {
  std::error_code ec;
  // create_directories does nothing for an existing folder; only a real failure sets ec.
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(ModelError::io(fmt::format("cannot create {}", folder.string()), ec));
  // The config goes first; if the tensor file then fails, the new "config.json" stays in the
  // folder.
  IPU_TRY_VOID(write_text_file(folder / "config.json", siglip_config_json(config)));
  std::vector<TensorSource> sources;
  for (TensorShape& t : siglip_tensor_shapes(config)) {
    TensorSource s{t.name, SafeTensorsDtype::F32, t.shape, {}};
    // tensor_values is called here, building each value function up front; write_safetensors later
    // runs the callbacks one tensor at a time into its buffer.
    s.fill = [value = generated::tensor_values(seed, config, t.name, t.shape)](std::span<std::byte> out) {
      fill_values(value, out);
    };
    sources.push_back(std::move(s));
  }
  return write_safetensors(folder / "model.safetensors", sources);
}

Result<void, ModelError> write_reference_archive(const std::filesystem::path& file, const SiglipVisionConfig& config,
                                                 std::uint64_t seed, std::size_t batch) {
  // An element's value depends on its flat index alone, so with the same seed and config the first
  // image of a batch-4 archive equals a batch-1 archive; batch 0 writes an empty tensor.
  const std::vector<std::size_t> shape = {batch, config.num_channels, config.image_size, config.image_size};
  TensorSource pixels{"pixel_values", SafeTensorsDtype::F32, shape, {}};
  pixels.fill = [value = generated::pixel_values(seed)](std::span<std::byte> out) { fill_values(value, out); };
  return write_safetensors(file, std::span(&pixels, 1));
}

}  // namespace ipu::models
