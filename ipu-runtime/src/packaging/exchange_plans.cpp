#include "ipu/runtime/packaging/exchange_plans.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "ipu/exchange/tile_programs.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::packaging {

namespace {

using compiler::ExchangeStep;
using compiler::LoweredTileStep;
using static_codegen::kExchangeReturnWord;
using static_codegen::StaticTemplatePlan;

// A plan's byte size must fit 32 bits.
constexpr std::uint64_t kMaxPlanWords = 0x3FFFFFFF;

// Where a phase lies in the template regions: template t, instance i, offset o.
struct TemplatePhase {
  std::size_t template_index = 0;
  std::size_t instance = 0;
  std::uint64_t offset = 0;
};

// A template position of an exchange step: (template, phase offset,
// occurrence among the tile's exchange steps of that phase).
using TemplateKey = std::tuple<std::size_t, std::uint64_t, std::uint32_t>;

struct KeyPlan {
  std::vector<std::int64_t> slots;  // per instance: its step record, -1 when missing
  bool differs = false;
  std::size_t width = 0;  // the widest instance's word count
  std::optional<std::uint32_t> address;
};

// One exchange step on its way to the plan region.
struct StepRecord {
  std::span<const std::uint32_t> words;  // truncated after the first return word
  std::optional<exchange::SenderInstruction> sender;
  std::optional<std::size_t> key;  // template position, if any: index into the key plans
};

std::span<const std::uint32_t> through_return_word(std::span<const std::uint32_t> words) {
  const auto it = std::find(words.begin(), words.end(), kExchangeReturnWord);
  return it == words.end() ? words : words.first(static_cast<std::size_t>(it - words.begin()) + 1);
}

absl::flat_hash_map<std::uint64_t, TemplatePhase> template_phase_map(std::span<const StaticTemplateRegion> regions,
                                                                      std::uint64_t last_phase) {
  absl::flat_hash_map<std::uint64_t, TemplatePhase> map;
  for (std::size_t t = 0; t < regions.size(); ++t) {
    for (std::size_t i = 0; i < regions[t].phase_ranges.size(); ++i) {
      const PhaseRange range = regions[t].phase_ranges[i];
      // Phases past the tile's last step hold none of its exchange steps.
      const std::uint64_t end = std::min(range.end, last_phase + 1);
      for (std::uint64_t p = range.start; p < end; ++p) map[p] = TemplatePhase{t, i, p - range.start};
    }
  }
  return map;
}

// Places plans from 0x58000 up, each at the cursor rounded up to 8.
class PlanRegion {
 public:
  Result<std::uint32_t, DynError> place(std::vector<std::uint32_t> words, std::vector<ExchangePlanWords>& plans) {
    if (words.size() > kMaxPlanWords) return unexpected(DynError(ConversionError{}));
    const auto bytes = static_cast<std::uint32_t>(words.size() * 4);
    const std::optional<std::uint32_t> address = placement::round_up(cursor_, 8);
    std::uint32_t end = 0;
    if (!address || !checked_add(*address, bytes, end)) {
      return unexpected(DynError::message("exchange plan address overflow"));
    }
    plans.push_back(ExchangePlanWords{*address, std::move(words)});
    cursor_ = end;
    return *address;
  }

  std::uint32_t cursor() const noexcept { return cursor_; }

 private:
  std::uint32_t cursor_ = kPlanRegionBase;
};

Result<std::optional<SenderPatch>, DynError> sender_patch(const StepRecord& record, std::uint32_t plan_address) {
  if (!record.sender) return std::optional<SenderPatch>{};
  const auto offset = IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{record.sender->index} * 4));
  std::uint32_t address = 0;
  if (!checked_add(plan_address, offset, address)) {
    return unexpected(DynError::message("exchange plan patch address overflow"));
  }
  const auto index = IPU_TRY(checked_cast<std::uint16_t>(record.sender->index));
  return std::optional<SenderPatch>{SenderPatch{address, record.sender->former, index}};
}

}  // namespace

Result<TileExchangePlans, DynError> plan_tile_exchanges(const compiler::LoweredTileProgram& program,
                                                        std::span<const StaticTemplateRegion> regions,
                                                        std::size_t launch_count, std::size_t profile_code_count,
                                                        std::uint32_t invocations) {
  const auto& steps = program.steps;
  std::uint64_t last_phase = 0;
  for (const LoweredTileStep& step : steps) last_phase = std::max(last_phase, static_codegen::step_phase(step));
  const auto phase_map = template_phase_map(regions, last_phase);

  // Step records, with normalised copies of the words of template steps that
  // send; all other words are viewed where lowering left them.
  std::vector<StepRecord> records;
  records.reserve(launch_count);
  std::vector<std::vector<std::uint32_t>> normalised;
  absl::flat_hash_map<TemplateKey, std::size_t> key_index;
  std::vector<KeyPlan> keys;
  std::optional<std::uint64_t> current_phase;
  std::uint32_t occurrence = 0;
  for (const LoweredTileStep& step : steps) {
    const auto* exchange = std::get_if<ExchangeStep>(&step);
    if (!exchange) continue;
    // Steps come in phase order, so the occurrence count restarts per phase.
    occurrence = current_phase == exchange->phase ? occurrence + 1 : 0;
    current_phase = exchange->phase;
    const std::span<const std::uint32_t> words =
        exchange->words ? std::span<const std::uint32_t>(*exchange->words) : std::span<const std::uint32_t>();
    StepRecord record;
    record.words = through_return_word(words);
    const auto position = phase_map.find(exchange->phase);
    if (position != phase_map.end()) {
      const TemplatePhase& where = position->second;
      // Only a sender word inside the plan is normalised and patched: a patch
      // of one past the first return word would store beyond the plan, over
      // the next plan. Words without a sender word are used in place.
      const bool sends = std::any_of(record.words.begin(), record.words.end(), [](std::uint32_t w) {
        return (w & exchange::kSendMask) == exchange::kSendTag;
      });
      if (sends) {
        std::vector<std::uint32_t>& copy = normalised.emplace_back(record.words.begin(), record.words.end());
        record.sender = exchange::normalize_sender_instruction(copy);
        record.words = copy;
      }
      const auto [it, added] =
          key_index.try_emplace(TemplateKey{where.template_index, where.offset, occurrence}, keys.size());
      if (added) keys.emplace_back().slots.assign(regions[where.template_index].phase_ranges.size(), -1);
      keys[it->second].slots[where.instance] = static_cast<std::int64_t>(records.size());
      record.key = it->second;
    }
    records.push_back(record);
  }

  // Template positions: complete on every instance; equal words share a plan
  // like any other step, differing ones get one padded plan.
  for (KeyPlan& key : keys) {
    for (const std::int64_t slot : key.slots) {
      if (slot < 0) return unexpected(DynError::message("template exchange sequence is incomplete"));
      const std::span<const std::uint32_t> words = records[static_cast<std::size_t>(slot)].words;
      const std::span<const std::uint32_t> first = records[static_cast<std::size_t>(key.slots.front())].words;
      key.differs = key.differs || !std::equal(words.begin(), words.end(), first.begin(), first.end());
      key.width = std::max(key.width, words.size());
    }
  }

  TileExchangePlans result;
  result.plan_addresses.reserve(records.size());
  std::vector<std::span<const std::uint32_t>> launch_words;
  std::vector<std::optional<SenderPatch>> sender_patches;
  launch_words.reserve(records.size());
  sender_patches.reserve(records.size());
  PlanRegion region;
  // Shared plans by content: hash -> indices into result.plans.
  absl::flat_hash_map<std::size_t, absl::InlinedVector<std::uint32_t, 1>> by_content;
  for (const StepRecord& record : records) {
    std::uint32_t address = 0;
    if (record.key && keys[*record.key].differs) {
      KeyPlan& key = keys[*record.key];
      if (!key.address) {
        std::vector<std::uint32_t> padded(key.width, 0);
        std::copy(record.words.begin(), record.words.end(), padded.begin());
        key.address = IPU_TRY(region.place(std::move(padded), result.plans));
      }
      address = *key.address;
    } else {
      auto& candidates = by_content[absl::HashOf(absl::MakeConstSpan(record.words.data(), record.words.size()))];
      const auto same = std::find_if(candidates.begin(), candidates.end(), [&](std::uint32_t plan) {
        const auto& words = result.plans[plan].words;
        return std::equal(words.begin(), words.end(), record.words.begin(), record.words.end());
      });
      if (same != candidates.end()) {
        address = result.plans[*same].address;
      } else {
        candidates.push_back(static_cast<std::uint32_t>(result.plans.size()));
        address = IPU_TRY(region.place({record.words.begin(), record.words.end()}, result.plans));
      }
    }
    result.plan_addresses.push_back(address);
    launch_words.push_back(record.words);
    sender_patches.push_back(IPU_TRY(sender_patch(record, address)));
  }

  const bool runs_enabled = profile_code_count == 0 && regions.empty();
  auto runs = IPU_TRY(
      static_codegen::plan_exchange_compute_runs(program, result.plan_addresses, region.cursor(), runs_enabled));
  result.runs = std::move(runs.runs);
  result.plan_end = runs.end;
  auto templates = IPU_TRY(static_codegen::plan_static_templates(program, result.plan_addresses, launch_words,
                                                                 sender_patches, regions, 0, invocations >= 2));
  result.templates = std::move(templates.plans);
  return result;
}

std::vector<TemplateStorageRequest> template_storage_requests(std::span<const StaticTemplatePlan> templates) {
  std::vector<TemplateStorageRequest> requests;
  for (std::size_t p = 0; p < templates.size(); ++p) {
    const StaticTemplatePlan& plan = templates[p];
    const std::size_t length = plan.record_length();
    const std::uint32_t split = plan.record_split;
    requests.push_back({TemplateStorageRequest::LowerRecord, p, 0, 0, split});
    requests.push_back({TemplateStorageRequest::UpperRecord, p, 0, 0, length - split});
    requests.push_back({TemplateStorageRequest::SharedTable, p, 0, 0, plan.shared_words.size()});
    const auto ranges = static_codegen::template_patch_ranges(static_cast<std::uint32_t>(length), split);
    for (std::size_t k = 1; k < plan.patches.size(); ++k) {
      for (std::size_t j = 0; j < ranges.size(); ++j) {
        requests.push_back({TemplateStorageRequest::PatchRange, p, k, j,
                            static_codegen::template_patch_storage_words_range(ranges[j].start, ranges[j].end,
                                                                               plan.patches[k])});
      }
    }
  }
  return requests;
}

}  // namespace ipu::runtime::packaging
