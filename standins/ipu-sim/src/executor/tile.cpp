#include "tile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "host_phase.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/kernel_models/tile_memory.hpp"
#include "ipu/support/half.hpp"
#include "words.hpp"

namespace ipu::sim::detail {

namespace {

using elf::native::Family;
using runtime::static_codegen::ControlForm;
using runtime::static_codegen::ControlWord;

// Exchange programs return through register 10; generated code enters them
// by a call with that link register, the template trampoline by a branch
// through register 8.
constexpr std::uint8_t kExchangeLink = 10;
constexpr std::uint8_t kExchangeBranch = 8;
constexpr std::uint8_t kFrameRegister = 11;
// The runtime state block: the completion word, then the milestone (host
// phases the tile finished); the supervisor's frames grow down from +0xE0,
// where the workers' area begins.
constexpr std::uint32_t kMilestoneOffset = 4;
constexpr std::uint32_t kStackTop = 0xE0;
// A kernel's cycles: one, plus its FLOPs at 64 multiply-adds per cycle.
constexpr std::uint64_t kFlopsPerCycle = 128;
// The kernels the injected attention faults change the input of.
constexpr std::string_view kSoftmaxPrefix = "attention_softmax_";

}  // namespace

std::string_view stop_name(Stop stop) noexcept {
  switch (stop) {
    case Stop::Startup: return "the start-up rendezvous";
    case Stop::Exchange: return "an exchange";
    case Stop::HostPhase: return "a host phase";
    case Stop::Done: return "completion";
    case Stop::Fault: return "a trap";
  }
  return "?";
}

Tile::Tile(std::uint32_t physical, std::span<std::uint8_t> memory, const InjectedFaults& faults,
           std::uint64_t word_budget)
    : physical_(physical), memory_(memory), faults_(faults), word_budget_(word_budget), stop_(Stop::Startup) {}

bool Tile::host_active() const noexcept { return routine_.kind == RoutineKind::HostRun; }

// ---- Running -------------------------------------------------------------------

Stop Tile::run() {
  std::uint64_t budget = word_budget_;
  for (;;) {
    if (routine_.kind != RoutineKind::None) {
      if (const Step stop = step_routine()) return *stop;
      continue;
    }
    if (budget-- == 0) return *fail(fmt::format("runs {} words without reaching a synchronisation", word_budget_), Trap::InvalidPc);
    const auto word = load_word(memory_, pc_);
    if (!word) return *fail(fmt::format("its pc 0x{:x} is outside tile memory", pc_), Trap::InvalidPc);
    Step stop;
    if (elf::native::is_marker(*word)) {
      stop = run_body();
    } else if (const auto decoded = runtime::static_codegen::decode_control_word(*word)) {
      stop = execute(*decoded);
    } else {
      stop = fail(fmt::format("word 0x{:08x} at 0x{:x} is neither a control word nor a native body", *word, pc_),
                  Trap::InvalidOp);
    }
    if (stop) return *stop;
  }
}

bool Tile::resume() {
  switch (std::exchange(resume_, Resume::Nothing)) {
    case Resume::Program: pc_ = r_[1]; return true;
    case Resume::ThroughLink10: pc_ = r_[kExchangeLink]; return true;
    case Resume::RunExchange: routine_.exchanged = true; return true;
    case Resume::HostPhase:
      ++routine_.index;
      ++host_phases_;
      if (routine_.index < routine_.count) {
        resume_ = Resume::HostPhase;  // waits at the run's next phase
        return false;
      }
      return true;
    case Resume::Nothing: return false;
  }
  return false;
}

void Tile::trap(std::string why, Trap trap) { fail(std::move(why), trap); }

Tile::Step Tile::halt(Stop stop, Resume resume) {
  stop_ = stop;
  resume_ = resume;
  if (completion_ != 0) store_word(memory_, completion_ + kMilestoneOffset, static_cast<std::uint32_t>(host_phases_));
  return stop;
}

Tile::Step Tile::fail(std::string why, Trap trap) {
  stop_ = Stop::Fault;
  resume_ = Resume::Nothing;
  fault_ = std::move(why);
  trap_ = trap;
  return Stop::Fault;
}

// ---- Control words ---------------------------------------------------------------

Tile::Step Tile::execute(const ControlWord& w) {
  ++cycle_;
  const std::uint32_t next = pc_ + 4;
  switch (w.form) {
    case ControlForm::Setzi: r_[w.reg] = w.value; break;
    case ControlForm::Call:
      r_[w.reg] = next;
      return transfer(w.value, w.reg, true);
    case ControlForm::Branch: return transfer(r_[w.reg], w.reg, false);
    case ControlForm::BranchIfZero:
      if (r_[w.reg] == 0) {
        pc_ = w.value;
        return std::nullopt;
      }
      break;
    case ControlForm::AddImmediate: r_[w.reg] = r_[w.base] + static_cast<std::uint32_t>(w.addend); break;
    case ControlForm::Load32: {
      const std::uint64_t address = std::uint64_t{r_[w.base]} + 4ull * w.value;
      const auto value = load_word(memory_, address);
      if (!value) return fail(fmt::format("ld32 at 0x{:x} reads 0x{:x}, outside tile memory", pc_, address), Trap::InvalidAddress);
      r_[w.reg] = *value;
      break;
    }
    case ControlForm::Store32: {
      const std::uint64_t address = std::uint64_t{r_[w.base]} + 4ull * w.value;
      if (!store_word(memory_, address, r_[w.reg]))
        return fail(fmt::format("st32 at 0x{:x} writes 0x{:x}, outside tile memory", pc_, address), Trap::InvalidAddress);
      break;
    }
    case ControlForm::ExchangeEntry:
    case ControlForm::ControlWrite: break;
  }
  pc_ = next;
  return std::nullopt;
}

Tile::Step Tile::transfer(std::uint32_t target, std::uint8_t reg, bool call) {
  const auto word = load_word(memory_, target);
  if (!word) {
    return fail(fmt::format("{} at 0x{:x} goes to 0x{:x}, outside tile memory", call ? "call" : "branch", pc_, target),
                Trap::InvalidPc);
  }
  const bool exchange_entry = *word == exchange::kEntryWord || *word == compiler::kIdleExchangeWord;
  pc_ = target;
  if (exchange_entry && (call ? reg == kExchangeLink : reg == kExchangeBranch)) {
    exchange_program_ = target;
    return halt(Stop::Exchange, Resume::ThroughLink10);
  }
  return std::nullopt;
}

// ---- Native bodies -----------------------------------------------------------------

Result<const NativeBody*, std::string> Tile::body_at(std::uint32_t address) {
  auto& slot = bodies_[address];
  if (!slot) {
    auto body = read_native_body(memory_, address);
    if (!body) {
      bodies_.erase(address);
      return unexpected(std::move(body).error());
    }
    slot = std::make_unique<NativeBody>(std::move(*body));
  }
  return slot.get();
}

Tile::Step Tile::run_body() {
  const auto found = body_at(pc_);
  if (!found) return fail(found.error(), Trap::InvalidOp);
  const NativeBody& body = **found;
  const std::uint32_t link = r_[body.info->link_register];
  ++cycle_;
  switch (body.family) {
    case Family::StaticStart:
      // The runtime takes over the per-tile words packaging patched into
      // the entry's setzi words: registers 2 (logical tile x 8), 5 (host
      // staging address) and 6 (completion address).
      logical_ = r_[2] / 8;
      staging_ = r_[5];
      completion_ = r_[6];
      r_[kFrameRegister] = completion_ + kStackTop;
      return halt(Stop::Startup, Resume::Program);
    case Family::StaticWorkerBarrier: break;  // the workers are the kernel models: nothing to wait for
    case Family::StaticComplete:
      if (!store_word(memory_, completion_, 1)) {
        return fail(fmt::format("its completion address 0x{:x} is outside tile memory", completion_),
                    Trap::InvalidAddress);
      }
      return halt(Stop::Done, Resume::Nothing);
    case Family::StaticHostRun:
      routine_ = {RoutineKind::HostRun, r_[2], 0, r_[3], r_[4]};
      return std::nullopt;  // returns through register 9 once its phases are done
    case Family::StaticRepeatCall:
      if (!is_idle_host_program(memory_, r_[3])) {
        return fail(fmt::format("idle host run at 0x{:x} names 0x{:x}, not the idle program", pc_, r_[3]), Trap::InvalidOp);
      }
      routine_ = {RoutineKind::RepeatCall, r_[2], 0, 0, r_[3]};
      return std::nullopt;
    case Family::StaticSampleCycle:
    case Family::StaticSampleCycleNext: {
      const std::uint32_t at = body.family == Family::StaticSampleCycle ? r_[2] : sample_next_;
      if (!store_word(memory_, at, static_cast<std::uint32_t>(cycle_)))
        return fail(fmt::format("cycle sample at 0x{:x} is outside tile memory", at), Trap::InvalidAddress);
      sample_next_ = at + 4;
      break;
    }
    case Family::StaticTemplatePatch:
      if (const Step stop = patch_template()) return stop;
      break;
    case Family::StaticExchangeComputeRun: {
      Routine run;
      run.kind = RoutineKind::ComputeRun;
      run.count = r_[2];
      run.table = r_[3];
      run.output = r_[4];
      run.inputs = {r_[5], r_[6]};
      run.kernel = r_[7];
      routine_ = run;
      return std::nullopt;
    }
    case Family::WorkerRunCodelets:
    case Family::Bootloader:
      return fail(fmt::format("runs the body of {} at 0x{:x} directly", body.name, pc_), Trap::InvalidOp);
    default:
      if (!body.kernel) return fail(fmt::format("runs the body of {} at 0x{:x} directly", body.name, pc_), Trap::InvalidOp);
      if (const Step stop = call_kernel(body, r_[2], std::span<const std::uint32_t>(r_).subspan(3, 7))) return stop;
      break;
  }
  pc_ = link;
  return std::nullopt;
}

Tile::Step Tile::step_routine() {
  switch (routine_.kind) {
    case RoutineKind::HostRun:
    case RoutineKind::RepeatCall:
      if (routine_.index < routine_.count) return halt(Stop::HostPhase, Resume::HostPhase);
      break;
    case RoutineKind::ComputeRun:
      if (routine_.index >= routine_.count) break;
      if (!routine_.exchanged) {
        const std::uint32_t at = routine_.table + 4 * routine_.index;
        const auto entry = load_word(memory_, at);
        if (!entry) return fail(fmt::format("run table entry at 0x{:x} is outside tile memory", at), Trap::InvalidAddress);
        // Bit 0 asks for the worker barrier first, which has nothing to wait for.
        exchange_program_ = *entry & ~3u;
        return halt(Stop::Exchange, Resume::RunExchange);
      } else {
        const auto kernel = body_at(routine_.kernel);
        if (!kernel || !(*kernel)->kernel) {
          return fail(fmt::format("compute run calls 0x{:x}, which is no kernel body{}", routine_.kernel,
                                  kernel ? "" : ": " + kernel.error()),
                      Trap::InvalidOp);
        }
        if (const Step stop = call_kernel(**kernel, routine_.output, routine_.inputs)) return stop;
        routine_.exchanged = false;
        ++routine_.index;
        return std::nullopt;
      }
    case RoutineKind::None: return std::nullopt;
  }
  routine_ = {};
  pc_ = r_[9];
  return std::nullopt;
}

// ---- Kernels ---------------------------------------------------------------------

Tile::Step Tile::call_kernel(const NativeBody& body, std::uint32_t output, std::span<const std::uint32_t> operands) {
  // A body resolved when it was read runs its own model; only an attention
  // body that leans on the tile's learnt constants resolves one per call.
  std::optional<kernel_models::KernelModel> learnt;
  if (!body.model) {
    auto resolved = learnt_kernel_model(body, attention_);
    if (!resolved) return fail(fmt::format("kernel at 0x{:x}: {}", pc_, resolved.error()), Trap::InvalidOp);
    learnt = std::move(*resolved);
  }
  const kernel_models::KernelModel& model = body.model ? *body.model : *learnt;
  if ((faults_.uniform_softmax || faults_.scores_over_head_dim) && body.kernel_name.starts_with(kSoftmaxPrefix) &&
      !operands.empty()) {
    change_scores(model, operands[0]);
  }
  const auto ran = model.run(kernel_models::TileMemory(memory_), output, operands);
  if (!ran) return fail(fmt::format("kernel at 0x{:x}: {}", pc_, ran.error().to_string()), Trap::InvalidAddress);
  if (body.teaches_attention()) attention_ = body.carried;
  work_.flops += body.flops;
  ++work_.kernel_calls;
  cycle_ += 1 + body.flops / kFlopsPerCycle;
  if (body.family == Family::Gemm) {
    for (const InjectedFaults::ColumnSwap& swap : faults_.column_swaps)
      if (body.kernel_name.starts_with(swap.kernel)) swap_columns(body, output, swap);
  }
  return std::nullopt;
}

// The injected layout fault: two storage columns of every 16-column panel
// of a GEMM's C16 output (R rows, panel p at 32 R p) trade places.
void Tile::swap_columns(const NativeBody& body, std::uint32_t output, const InjectedFaults::ColumnSwap& swap) {
  const std::uint64_t rows = body.shape[0], columns = body.shape[2];
  const auto bytes = bytes_at(memory_, output, 32 * rows * (columns / 16));
  if (!bytes || swap.first >= 16 || swap.second >= 16) return;
  for (std::uint64_t row = 0; row < bytes->size() / 32; ++row) {
    std::uint8_t* at = bytes->data() + 32 * row;
    std::swap(at[2 * swap.first], at[2 * swap.second]);
    std::swap(at[2 * swap.first + 1], at[2 * swap.second + 1]);
  }
}

// The injected attention faults, on the score block a softmax is about to
// read (rows x key block columns FP16 values; the PV product overwrites the
// block afterwards, so nothing else sees the change): zeroed, every score
// equal; or multiplied by head_dim^-0.5 and rounded to FP16, which the
// softmax's own factor makes 1/head_dim.
void Tile::change_scores(const kernel_models::KernelModel& model, std::uint32_t scores) {
  const std::uint64_t values = std::uint64_t{model.parameters().rows} * model.constants().key_block_columns;
  const auto bytes = bytes_at(memory_, scores, 2 * values);
  if (!bytes) return;  // the model itself reports the bad operand
  if (faults_.uniform_softmax) {
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    return;
  }
  const float factor = 1.0f / std::sqrt(static_cast<float>(model.constants().head_dimension));
  for (std::uint64_t i = 0; i < values; ++i) {
    std::uint8_t* at = bytes->data() + 2 * i;
    const auto half = static_cast<std::uint16_t>(at[0] | at[1] << 8);
    const std::uint16_t scaled = f32_to_f16(f16_to_f32(half) * factor);
    at[0] = static_cast<std::uint8_t>(scaled);
    at[1] = static_cast<std::uint8_t>(scaled >> 8);
  }
}

// ---- Template patches ------------------------------------------------------------

// Applies one patch table to the record block register 7 selects (0 the
// lower, 1 the upper: frame words 0 and 1 of the call site). The table:
// a header (groups << 16 | first position in the block), one 32-bit mask
// per group of 32 positions, one code bit per patch (1: a 16-bit delta, 0:
// a whole word), the deltas two to a word, then the whole words.
Tile::Step Tile::patch_template() {
  const std::uint32_t table = r_[3];
  auto word = [&](std::uint64_t address) -> std::optional<std::uint32_t> { return load_word(memory_, address); };
  const auto bad = [&](std::string_view what) {
    return fail(fmt::format("template patch table at 0x{:x} {}", table, what), Trap::InvalidAddress);
  };
  if (r_[7] > 1) return bad(fmt::format("is applied to record block {}", r_[7]));
  const auto block = word(std::uint64_t{r_[kFrameRegister]} + 4 * r_[7]);
  const auto header = word(table);
  if (!block || !header) return bad("or its call frame is outside tile memory");
  const std::uint32_t groups = *header >> 16, first = *header & 0xFFFF;
  std::vector<std::uint32_t> masks(groups);
  std::uint32_t patches = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const auto mask = word(table + 4 + 4ull * g);
    if (!mask) return bad("is outside tile memory");
    masks[g] = *mask;
    patches += static_cast<std::uint32_t>(std::popcount(*mask));
  }
  const std::uint64_t codes = table + 4 + 4ull * groups;
  std::uint32_t deltas = 0;
  for (std::uint32_t j = 0; j < patches; ++j) {
    const auto code = word(codes + 4 * (j / 32));
    if (!code) return bad("is outside tile memory");
    deltas += (*code >> (j % 32)) & 1;
  }
  const std::uint64_t delta_words = codes + 4ull * ((patches + 31) / 32);
  const std::uint64_t value_words = delta_words + 4ull * ((deltas + 1) / 2);
  std::uint32_t patch = 0, delta = 0, value = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((masks[g] >> b & 1) == 0) continue;
      const std::uint64_t at = *block + 4ull * (first + 32ull * g + b);
      const auto code = word(codes + 4 * (patch / 32));
      const auto old = word(at);
      if (!code || !old) return bad(fmt::format("patches 0x{:x}, outside tile memory", at));
      std::uint32_t next = 0;
      if ((*code >> (patch % 32)) & 1) {
        const auto pair = word(delta_words + 4 * (delta / 2));
        if (!pair) return bad("is outside tile memory");
        const auto d = static_cast<std::int16_t>(delta % 2 == 0 ? *pair & 0xFFFF : *pair >> 16);
        next = *old + static_cast<std::uint32_t>(std::int32_t{d});
        ++delta;
      } else {
        const auto whole = word(value_words + 4ull * value);
        if (!whole) return bad("is outside tile memory");
        next = *whole;
        ++value;
      }
      store_word(memory_, at, next);
      ++patch;
    }
  }
  return std::nullopt;
}

}  // namespace ipu::sim::detail
