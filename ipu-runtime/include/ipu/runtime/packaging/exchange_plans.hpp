// Per-tile exchange plans: a tile's exchange steps become the plan region
// from 0x58000 up, each distinct instruction sequence once at an 8-aligned
// address, then the compact-run tables. Generated code calls each step's plan
// by address. Exchange steps of static-template instances share one plan per
// template position: their sender word is normalised (source address
// cleared) and put back per instance at run time from a sender patch; where
// instances differ otherwise, one plan padded to the widest instance serves
// them all. The stage then plans the compact runs and the template plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/static_codegen/compact_runs.hpp"
#include "ipu/runtime/static_codegen/template_plan.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// Where the plan region starts on every tile.
inline constexpr std::uint32_t kPlanRegionBase = 0x58000;

// One distinct plan: the plan region holds exactly these words, little-endian,
// at `address` (a multiple of 8, at least 0x58000).
struct ExchangePlanWords {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const ExchangePlanWords&) const = default;
};

struct TileExchangePlans {
  std::vector<std::uint32_t> plan_addresses;  // per exchange step, step order
  std::vector<ExchangePlanWords> plans;       // ascending addresses
  std::vector<static_codegen::ExchangeComputeRun> runs;
  std::vector<static_codegen::StaticTemplatePlan> templates;
  std::uint32_t plan_end = kPlanRegionBase;  // first free address after plans and run tables

  bool operator==(const TileExchangePlans&) const = default;
};

// The exchange-plan stage of one tile. `launch_count` (the exchange steps
// every tile has) only sizes lists; compact runs are planned only without
// profile codes and template regions; `invocations` of 2 or more add the
// templates' wrap-around patch list.
// Errors: "template exchange sequence is incomplete", "exchange plan address
// overflow", "exchange plan patch address overflow", the conversion failure,
// and the errors of the run and template planners.
Result<TileExchangePlans, DynError> plan_tile_exchanges(const compiler::LoweredTileProgram& program,
                                                        std::span<const StaticTemplateRegion> regions,
                                                        std::size_t launch_count, std::size_t profile_code_count,
                                                        std::uint32_t invocations);

// A block of template storage packaging must place.
struct TemplateStorageRequest {
  enum Kind : std::uint64_t { LowerRecord = 0, UpperRecord = 1, PatchRange = 2, SharedTable = 3 };

  std::uint64_t kind = LowerRecord;
  std::uint64_t template_index = 0;  // position in the tile's `templates`
  std::uint64_t instance = 0;        // patch list (PatchRange only)
  std::uint64_t part = 0;            // patch range 0..3 (PatchRange only)
  std::uint64_t words = 0;

  bool operator==(const TemplateStorageRequest&) const = default;
};

// Per template in order: the lower and upper record blocks, the shared table,
// then the four patch ranges of every patch list from 1 on.
std::vector<TemplateStorageRequest> template_storage_requests(
    std::span<const static_codegen::StaticTemplatePlan> templates);

}  // namespace ipu::runtime::packaging
