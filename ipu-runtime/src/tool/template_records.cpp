/*
 * Computes 64-bit SipHash-1-3 fingerprints of schedule phases. It also groups consecutive layer
 * templates that have equal precision and fingerprints into records, which become named static
 * template regions. A phase's fingerprint covers only two things: whether it is a compute phase,
 * and the sorted, deduplicated set of (input count, argument word count) shapes of its kernel
 * commands. Phases that differ only in command order, repeated commands or operand values
 * therefore hash the same. phase_fingerprints hashes a half-open range of phases,
 * group_template_records merges only adjacent layers, and template_regions names each record by
 * its position.
 */
#include "ipu/runtime/tool/template_records.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "ipu/support/invariant.hpp"

namespace ipu::runtime::tool {
namespace {

using CallShape = std::pair<std::uint64_t, std::uint64_t>;  // (inputs, argument words)

// Holds one overload for each OpenSSL type, so a single deleter type serves both the fetched MAC
// and its contexts.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// A SipHash context keyed with zeros and set to one compression round, three
// finalisation rounds and a 64-bit tag. Built once; every fingerprint works on
// a duplicate of it.
const EVP_MAC_CTX& siphash13_template() {
  // A function-local static, so the context is built on first use and kept for the life of the
  // process. Any setup failure ends the process through broken_invariant instead of returning an
  // unusable context.
  static const std::unique_ptr<EVP_MAC_CTX, MacDeleter> context = [] {
    const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    if (!mac) broken_invariant("the crypto library offers no SIPHASH MAC");
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) broken_invariant("cannot create a SIPHASH context");
    std::array<unsigned char, 16> key{};
    // Requests an 8-byte tag, which must match the 8-byte array that siphash13 finalises into.
    std::size_t size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const std::array<OSSL_PARAM, 4> params = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    // The output size and round counts are applied together with the key in this one init call.
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1)
      broken_invariant("cannot set up SipHash-1-3");
    return ctx;
  }();
  return *context;
}

std::uint64_t siphash13(std::span<const unsigned char> message) {
  // Each call works on its own duplicate, so the shared template is only read and is never updated
  // or finalised.
  const std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_dup(&siphash13_template()));
  std::array<unsigned char, 8> tag{};
  std::size_t written = 0;
  // A failed duplicate, update or final, or a tag shorter than 8 bytes, all end the process rather
  // than yielding a partial value.
  if (!ctx || EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &written, tag.size()) != 1 || written != tag.size())
    broken_invariant("SipHash-1-3 failed");
  std::uint64_t value = 0;
  // Assembles the tag little-endian: tag[0] becomes the lowest byte, so bytes 01 00 00 00 00 00 00
  // 00 give the value 1.
  for (std::size_t i = 0; i < tag.size(); ++i) value |= std::uint64_t{tag[i]} << (8 * i);
  return value;
}

// Writes the low byte first; for example, 0x0102 becomes 02 01 followed by six zero bytes.
void append_le64(std::vector<unsigned char>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

std::uint64_t phase_fingerprint(const compiler::Phase& phase) {
  // The first byte is the compute flag. A phase with no compute part hashes just this single byte.
  std::vector<unsigned char> message{static_cast<unsigned char>(phase.is_compute() ? 1 : 0)};
  if (const compiler::ComputePhase* compute = phase.compute()) {
    std::vector<CallShape> shapes;
    shapes.reserve(compute->commands.size());
    for (const compiler::KernelCommand& c : compute->commands) shapes.emplace_back(c.inputs.size(), c.args.size());
    // Sorting and then erasing duplicates turns the shapes into a set. For example, shapes (2,3),
    // (1,4), (2,3) become (1,4), (2,3), giving a message of 1 + 32 bytes.
    std::sort(shapes.begin(), shapes.end());
    shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
    for (const auto& [inputs, args] : shapes) {
      append_le64(message, inputs);
      append_le64(message, args);
    }
  }
  return siphash13(message);
}

std::vector<std::uint64_t> phase_fingerprints(std::span<const compiler::Phase> phases, std::uint64_t start,
                                              std::uint64_t end) {
  // The range is half-open, [start, end), so start == end yields an empty vector.
  if (start > end || end > phases.size()) broken_invariant("fingerprint range outside the schedule's phases");
  std::vector<std::uint64_t> out;
  out.reserve(end - start);
  for (std::uint64_t p = start; p < end; ++p) out.push_back(phase_fingerprint(phases[p]));
  return out;
}

// Only neighbouring layers merge. Equal layers separated by a different one form separate records,
// and each record's ranges keep their input order.
std::vector<TemplateRecord> group_template_records(std::span<const LayerTemplate> layers) {
  std::vector<TemplateRecord> records;
  for (const LayerTemplate& layer : layers) {
    if (!records.empty() && records.back().precision == layer.precision &&
        records.back().fingerprints == layer.fingerprints) {
      records.back().ranges.push_back(layer.range);
    } else {
      records.push_back({layer.precision, layer.fingerprints, {layer.range}});
    }
  }
  return records;
}

std::vector<StaticTemplateRegion> template_regions(std::span<const TemplateRecord> records) {
  std::vector<StaticTemplateRegion> regions;
  regions.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    // Names come from the record index k, not from a layer number, so they run 0 up to the record
    // count minus one.
    regions.push_back({fmt::format("siglip_encoder_layer_{}", k), records[k].ranges});
  }
  return regions;
}

}  // namespace ipu::runtime::tool
