// Random lowered tile programs with repeated regions, for the tests that
// compare templated with straight-line code and emitted words with what was
// asked of them.
//
// A region's instances share one shape per phase (kind, epoch count, call
// operand counts) as the template planner requires; what varies between
// instances is what varies between real layers: addresses and arguments,
// the source address in the sender word, other exchange words and lengths,
// the kernels called (so that a call may need a kernel target), idle
// exchange programs, and trailing calls an instance lacks (guarded calls).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ipu/runtime/executable.hpp"
#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen::testing {

struct RandomOptions {
  std::size_t instances = 3;
  std::size_t phases = 6;      // per instance
  bool equal_phase_steps = false;  // every instance calls as often as the first (profiles need it)
  bool second_region = true;
};

struct RandomProgram {
  LoweredTileProgram program;
  std::vector<StaticTemplateRegion> regions;
};

class RandomProgramBuilder {
 public:
  RandomProgramBuilder(std::uint32_t seed, RandomOptions options) : rng_(seed), options_(options) {}

  RandomProgram build() {
    plain_phases(2);
    region("first");
    plain_phases(2);
    if (options_.second_region) {
      region("second");
      plain_phases(1);
    }
    return RandomProgram{program_of(std::move(steps_)), std::move(regions_)};
  }

 private:
  // A phase's shape, shared by every instance.
  struct Call {
    std::size_t inputs = 1, args = 0;
    bool varying_kernel = false;
  };
  struct PhaseShape {
    enum Kind { Exchange, Compute, Idle, Empty } kind = Idle;
    std::size_t epochs = 1;
    bool differing_words = false;
    std::uint64_t key = 0;  // tells the phase's exchange words from other phases' 
    std::vector<Call> calls;
  };

  std::uint32_t uniform(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  bool chance(std::uint32_t percent) { return uniform(0, 99) < percent; }

  PhaseShape random_shape(bool compute = false) {
    PhaseShape shape;
    shape.key = next_key_++;
    const std::uint32_t pick = compute ? 5 : uniform(0, 9);
    if (pick < 4) {
      shape.kind = PhaseShape::Exchange;
      shape.epochs = uniform(1, 2);
      shape.differing_words = chance(30);
    } else if (pick < 8) {
      shape.kind = PhaseShape::Compute;
      for (std::uint32_t c = uniform(1, 3); c > 0; --c) {
        Call call;
        call.inputs = uniform(1, 3);
        call.args = uniform(0, static_cast<std::uint32_t>(7 - call.inputs));
        call.varying_kernel = chance(40);
        shape.calls.push_back(call);
      }
    } else {
      shape.kind = pick == 8 ? PhaseShape::Idle : PhaseShape::Empty;
    }
    return shape;
  }

  // An exchange program; apart from the sender's source address, the words
  // of a template phase are the same in every instance unless `differing`.
  std::vector<std::uint32_t> exchange_body(std::uint64_t phase_key, bool with_sender, std::uint32_t instance,
                                           bool differing) {
    if (chance(15)) return idle_exchange_words();
    std::vector<std::uint32_t> words{kExchangeEntryWord, 0x10000000 | static_cast<std::uint32_t>(phase_key & 0xFFFF)};
    if (with_sender) words.push_back(send_word(0x60000 + 0x40 * instance + uniform(0, 3) * 8));
    const std::uint32_t extra = differing ? uniform(0, 3) : 2;
    for (std::uint32_t k = 0; k < extra; ++k) words.push_back(0x20000000 | (differing ? uniform(0, 0xFF) : k));
    words.push_back(kExchangeReturnWord);
    if (chance(20)) words.push_back(0x33333333);  // past the return word: never part of a plan
    return words;
  }

  void emit_phase(const PhaseShape& shape, std::uint32_t instance, bool in_region) {
    const std::uint64_t phase = next_phase_++;
    switch (shape.kind) {
      case PhaseShape::Exchange:
        for (std::size_t e = 0; e < shape.epochs; ++e) {
          // Template steps share words except the sender's source, unless the
          // phase is marked differing.
          const bool differing = !in_region || shape.differing_words;
          const std::uint64_t key = shape.key * 4 + e;
          steps_.push_back(exchange_step(phase, exchange_body(key, chance(70), instance, differing), e));
        }
        break;
      case PhaseShape::Compute: {
        std::size_t calls = shape.calls.size();
        if (in_region && instance > 0 && !options_.equal_phase_steps && chance(30)) calls = uniform(0, static_cast<std::uint32_t>(calls));
        for (std::size_t c = 0; c < calls; ++c) {
          const Call& call = shape.calls[c];
          const std::uint32_t variant = call.varying_kernel ? instance % 2 : 0;
          std::vector<std::uint32_t> inputs, args;
          for (std::size_t k = 0; k < call.inputs; ++k) inputs.push_back(address(instance, k));
          for (std::size_t k = 0; k < call.args; ++k) args.push_back(argument(instance, k));
          steps_.push_back(compute_step(phase, fmt::format("k{}_{}_{}", call.inputs, call.args, variant),
                                        address(instance, 9), std::move(inputs), std::move(args)));
        }
        if (calls == 0) steps_.push_back(idle_step(phase));
        break;
      }
      case PhaseShape::Idle: steps_.push_back(idle_step(phase)); break;
      case PhaseShape::Empty: break;
    }
  }

  // Addresses move with the instance (by a stride, or arbitrarily); some
  // stay put.
  std::uint32_t address(std::uint32_t instance, std::size_t k) {
    switch (uniform(0, 3)) {
      case 0: return 0x88000 + 0x100 * static_cast<std::uint32_t>(k);
      case 1: return 0x88000 + 0x2000 * instance + 0x40 * static_cast<std::uint32_t>(k);
      case 2: return 0x90000 + 0x12340 * instance + 0x20 * static_cast<std::uint32_t>(k);
      default: return 0x58000 + 8 * uniform(0, 0x3FFF);
    }
  }
  std::uint32_t argument(std::uint32_t instance, std::size_t k) {
    switch (uniform(0, 2)) {
      case 0: return static_cast<std::uint32_t>(k) + 12;
      case 1: return 0xF0000 + instance;  // above a setzi of an add step's reach
      default: return uniform(0, 0xFFFFF);
    }
  }

  void plain_phases(std::size_t count) {
    for (std::size_t p = 0; p < count; ++p) emit_phase(random_shape(), 0, false);
  }

  void region(std::string name) {
    std::vector<PhaseShape> shapes;
    // The first phase calls kernels, so that no instance is without steps.
    for (std::size_t p = 0; p < options_.phases; ++p) shapes.push_back(random_shape(p == 0));
    StaticTemplateRegion r{std::move(name), {}};
    for (std::uint32_t i = 0; i < options_.instances; ++i) {
      const std::uint64_t start = next_phase_;
      for (const PhaseShape& shape : shapes) emit_phase(shape, i, true);
      r.phase_ranges.push_back({start, next_phase_});
    }
    regions_.push_back(std::move(r));
  }

  std::mt19937 rng_;
  RandomOptions options_;
  std::vector<LoweredTileStep> steps_;
  std::vector<StaticTemplateRegion> regions_;
  std::uint64_t next_phase_ = 0;
  std::uint64_t next_key_ = 0;
};

inline RandomProgram random_program(std::uint32_t seed, RandomOptions options = {}) {
  return RandomProgramBuilder(seed, options).build();
}

}  // namespace ipu::runtime::static_codegen::testing
