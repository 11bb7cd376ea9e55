// vantor-make-model: writes a synthetic SigLIP model folder (and, on request,
// a reference archive with the input "pixel_values", completed with the
// expected outputs by the reference generator), deterministic from a seed.
//
//   vantor-make-model --out FOLDER [--preset tiny|so400m] [--seed N]
//                     [--hidden-size N] [--image-size N] [--intermediate-size N]
//                     [--layer-norm-eps X] [--num-attention-heads N]
//                     [--num-channels N] [--num-hidden-layers N] [--patch-size N]
//                     [--reference FILE [--batch N] [--reference-outputs]]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/support/env.hpp"

namespace {

// With no problem, the usage and the longer help go to stdout and the result is 0; with a problem,
// the message and the usage go to stderr and the result is 2, before the help text.
int usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "vantor-make-model: {}\n", problem);
  fmt::print(problem.empty() ? stdout : stderr,
             "usage: vantor-make-model --out FOLDER [--preset tiny|so400m] [--seed N] [--hidden-size N]\n"
             "       [--image-size N] [--intermediate-size N] [--layer-norm-eps X] [--num-attention-heads N]\n"
             "       [--num-channels N] [--num-hidden-layers N] [--patch-size N]\n"
             "       [--reference FILE [--batch N] [--reference-outputs]]\n");
  if (!problem.empty()) return 2;
  fmt::print(
      "\n--reference writes FILE holding \"pixel_values\" [batch, channels, image, image]\n"
      "(uniform in [-1, 1]). --reference-outputs (batch 1 only) completes it with the\n"
      "expected outputs, computed by {} from the public SigLIP\n"
      "definition: \"encoder_layer_XX\" for every layer, \"encoder_layer_00_norm2\",\n"
      "\"encoder_layer_00_mlp_gelu\", \"post_layernorm\" and \"pooler_output\".\n\n{}",
      ipu::models::reference_generator_script().string(), ipu::models::generated_weight_statistics());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ipu::models;
  // The tiny preset is the starting point when no --preset is given.
  SiglipVisionConfig config = tiny_siglip_config();
  std::optional<std::string> out;
  std::optional<std::string> reference;
  std::uint64_t seed = 0;
  std::uint64_t batch = 1;
  bool reference_outputs = false;
  // Overrides are applied after the preset, whatever their order.
  std::vector<std::pair<std::string, std::string>> overrides;

  // Every option other than --help, -h and --reference-outputs takes the next argument as its
  // value, even when that argument itself starts with "--"; repeating an option keeps its last
  // value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if (arg == "--reference-outputs") {
      reference_outputs = true;
      continue;
    }
    // A valued option as the last argument is rejected here, before its name is checked.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--reference") {
      reference = value;
    } else if (arg == "--preset") {
      if (value == "tiny") {
        config = tiny_siglip_config();
      } else if (value == "so400m") {
        config = so400m_siglip_config();
      } else {
        return usage(fmt::format("unknown preset {:?}", value));
      }
    } else if (arg == "--seed" || arg == "--batch") {
      // Seed and batch accept the whole 64-bit range.
      const auto n = ipu::parse_unsigned_decimal(value, UINT64_MAX);
      if (!n) return usage(fmt::format("{} {:?}: {}", arg, value, ipu::parse_failure_text(n.error())));
      (arg == "--seed" ? seed : batch) = *n;
    } else if (arg.starts_with("--")) {
      // Unknown "--" names are kept too and rejected only when the overrides are applied after the
      // loop.
      overrides.emplace_back(std::string(arg.substr(2)), value);
    } else {
      return usage(fmt::format("unexpected argument {:?}", arg));
    }
  }
  // Overrides apply in command-line order after every preset, so "--hidden-size 128 --preset
  // so400m" gives so400m with hidden size 128, and a repeated override keeps its last value.
  for (const auto& [name, value] : overrides) {
    if (name == "layer-norm-eps") {
      const auto eps = ipu::parse_f32(value);
      if (!eps) return usage(fmt::format("--{} {:?}: {}", name, value, ipu::parse_failure_text(eps.error())));
      config.layer_norm_eps = *eps;
      continue;
    }
    // Maps each integer option to its config field; a name with no field gives nullptr and is
    // reported as unknown.
    std::size_t* field = name == "hidden-size"           ? &config.hidden_size
                         : name == "image-size"          ? &config.image_size
                         : name == "intermediate-size"   ? &config.intermediate_size
                         : name == "num-attention-heads" ? &config.num_attention_heads
                         : name == "num-channels"        ? &config.num_channels
                         : name == "num-hidden-layers"   ? &config.num_hidden_layers
                         : name == "patch-size"          ? &config.patch_size
                                                         : nullptr;
    if (field == nullptr) return usage(fmt::format("unknown option --{}", name));
    // The integer fields accept at most UINT32_MAX, a narrower range than seed and batch.
    const auto n = ipu::parse_unsigned_decimal(value, UINT32_MAX);
    if (!n) return usage(fmt::format("--{} {:?}: {}", name, value, ipu::parse_failure_text(n.error())));
    *field = *n;
  }
  // These checks run after all parsing and before any file is written, so a usage error leaves
  // nothing on disk.
  if (!out) return usage("--out is required");
  if (reference_outputs && !reference) return usage("--reference-outputs needs --reference");
  if (reference_outputs && batch != 1) return usage("--reference-outputs computes one image: --batch must be 1");

  // The model folder is written first; if the archive or its outputs then fail, the folder
  // remains.
  if (auto written = write_siglip_model(*out, config, seed); !written) {
    fmt::print(stderr, "vantor-make-model: {}\n", written.error().to_string());
    return 1;
  }
  if (reference) {
    if (auto written = write_reference_archive(*reference, config, seed, batch); !written) {
      fmt::print(stderr, "vantor-make-model: {}\n", written.error().to_string());
      return 1;
    }
    if (reference_outputs) {
      // The expected outputs are computed from the folder just written and added to the archive
      // just written; no statistics path is passed, so none is produced.
      if (auto completed = write_reference_outputs(*out, *reference); !completed) {
        fmt::print(stderr, "vantor-make-model: {}\n", completed.error().to_string());
        return 1;
      }
    }
  }
  // Reaching here means the model folder and, when asked for, the archive and its outputs were all
  // written.
  return 0;
}
