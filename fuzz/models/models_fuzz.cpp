// libFuzzer target for the two readers that take untrusted bytes: the
// config.json reader and the safetensors header reader. Each input is fed to
// both. A well-formed result must keep its promises: every indexed tensor lies
// inside the input and decodes to exactly product(shape) values. The input
// buffer is exactly `size` bytes, so AddressSanitizer stops any read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_config.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("broken reader promise: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipu::models;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = parse_siglip_config(text);
  if (!config && config.error().kind() != ModelError::Kind::Json) broken("config failure that is not Json");

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const auto index = SafeTensorsIndex::parse(bytes);
  if (!index) {
    if (index.error().kind() != ModelError::Kind::SafeTensors) broken("header failure that is not SafeTensors");
    return 0;
  }
  for (const auto& [name, entry] : index->entries()) {
    if (entry.begin > entry.end || index->data_offset() + entry.end > size) broken("range outside the file");
    std::size_t elements = 1;
    for (const std::size_t d : entry.shape) elements *= d;
    if (elements * dtype_size(entry.dtype) != entry.end - entry.begin) broken("byte count differs from the shape");
    const auto values = index->read_f32(bytes, name);
    if (entry.dtype == SafeTensorsDtype::F32) {
      if (!values || values->size() != elements) broken("F32 tensor that does not decode to its element count");
    } else if (values) {
      broken("non-F32 tensor decoded as F32");
    }
  }
  return 0;
}
