// Which encoder layers can share one static code body.
//
// Generated code for a phase depends on the shape of its calls (how many
// inputs and argument words each kernel call passes), not on tensors,
// addresses or kernel names, which packaging patches per instance. So each
// phase gets a fingerprint of its call shapes, and consecutive layers of
// equal precision whose phases have equal fingerprints form one template
// record. Each record becomes one static template region
// "siglip_encoder_layer_{ordinal}" that packaging emits once and calls per
// layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/host_tensors.hpp"

namespace ipu::runtime::tool {

// One encoder layer as the grouping sees it.
struct LayerTemplate {
  SiglipEncoderPrecision precision;
  std::vector<std::uint64_t> fingerprints;  // one per phase of the layer, in order
  PhaseRange range;                         // the layer's phases
  bool operator==(const LayerTemplate&) const = default;
};

// Layers that share one code body.
struct TemplateRecord {
  SiglipEncoderPrecision precision;
  std::vector<std::uint64_t> fingerprints;  // of the layer that opened the record
  std::vector<PhaseRange> ranges;           // one per layer, ascending
  bool operator==(const TemplateRecord&) const = default;
};

// SipHash-1-3 under the all-zero key of the message: one byte, 1 for a
// compute phase and 0 for an exchange phase; then, for a compute phase, each
// distinct (input count, argument word count) pair of its commands in
// ascending order, as two 64-bit little-endian integers.
std::uint64_t phase_fingerprint(const compiler::Phase& phase);

// The fingerprints of phases [start, end), in order.
std::vector<std::uint64_t> phase_fingerprints(std::span<const compiler::Phase> phases, std::uint64_t start,
                                              std::uint64_t end);

// The records of layers in layer order: a layer joins the last record when
// its precision equals the record's and its fingerprints equal the record's
// (same length, same values in order); otherwise it opens a new record. Only
// the last record is compared, so a layer like an older record but not the
// last one opens a record of its own.
std::vector<TemplateRecord> group_template_records(std::span<const LayerTemplate> layers);

// One region per record, in order, named "siglip_encoder_layer_{}" with the
// record's ordinal (0, 1, ...), its phase ranges those of the record. A
// record with a single range still becomes a region.
std::vector<StaticTemplateRegion> template_regions(std::span<const TemplateRecord> records);

}  // namespace ipu::runtime::tool
