/*
 * Tests `parse_siglip_config` and `read_siglip_config` with table-driven cases. Accepted texts are
 * checked against an expected `SiglipVisionConfig` and the list of keys that were filled with
 * defaults. Rejected texts are checked against the exact error detail, including its line and
 * column. `vision_with` and `root_with` lay the JSON out one field per line, so each field's line
 * number is fixed and the expected positions can be written down. The last two tests cover naming
 * the file in errors and the fixed texts and debug form of `ModelError`.
 */
#include "ipu/models/siglip_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace ipu::models {
namespace {

// A vision configuration body with one field replaced (or removed when the
// replacement is empty); fields in declaration order.
std::string vision_with(std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"hidden_size", "64"},         {"image_size", "16"},  {"intermediate_size", "100"},
      {"layer_norm_eps", "1e-06"},   {"num_attention_heads", "2"}, {"num_channels", "3"},
      {"num_hidden_layers", "3"},    {"patch_size", "4"}};
  std::string body;
  for (const auto& [k, v] : fields) {
    // A key that is not in the table, such as "" or "model_type", matches nothing, so every
    // default field is kept unchanged.
    std::string_view use = k == key ? value : v;
    // An empty replacement drops the field entirely, which is how the missing-key cases are built.
    if (use.empty()) continue;
    // The separator goes only between fields, so the body never ends in a trailing comma.
    if (!body.empty()) body += ",\n";
    body += "  \"" + std::string(k) + "\": " + std::string(use);
  }
  return "{\n" + body + "\n}";
}

// The prefix `{"vision_config": ` is 18 characters, so a one-line vision value starts at column
// 19. For example, `{"patch_size": 4}` ends at column 35.
std::string root_with(const std::string& vision) { return "{\"vision_config\": " + vision + "}"; }

// The values are in positional order: hidden 64, image 16, intermediate 100, eps 1e-6, heads 2,
// channels 3, layers 3, patch 4.
const SiglipVisionConfig kTiny{64, 16, 100, 1e-6f, 2, 3, 3, 4};

// `defaulted` is the expected `defaulted_keys` of the parse, and it is empty when every key is
// present.
struct Accepted {
  const char* what;
  std::string text;
  SiglipVisionConfig expected;
  std::vector<std::string> defaulted = {};
};

// The "vision_config" of a published so400m checkpoint: no `num_channels`,
// no `layer_norm_eps`, and a key the reader does not use.
constexpr const char* kPublishedSo400mVision = R"({
    "hidden_size": 1152,
    "image_size": 384,
    "intermediate_size": 4304,
    "model_type": "siglip_vision_model",
    "num_attention_heads": 16,
    "num_hidden_layers": 27,
    "patch_size": 14
  })";

TEST(SiglipConfig, AcceptsTheDocumentedForms) {
  // These copies differ from `kTiny` only in epsilon: 1 written as an integer, and 1e300, which is
  // beyond float range.
  SiglipVisionConfig eps_int = kTiny;
  eps_int.layer_norm_eps = 1.0f;
  SiglipVisionConfig huge_eps = kTiny;
  huge_eps.layer_norm_eps = std::numeric_limits<float>::infinity();
  // In the unknown-keys case, `substr` cuts the final "\n}" off the vision body, so extra keys can
  // be appended before a new closing brace. The so400m case expects channels 3 and eps 1e-6 to be
  // supplied, and both keys are reported in declaration order.
  const Accepted cases[] = {
      {"plain object", root_with(vision_with("", "")), kTiny},
      {"unknown keys at both levels, with nested values, are skipped",
       "{\"text_config\": {\"a\": [1, {\"b\": [null, true]}]}, \"vision_config\": " +
           vision_with("model_type", "") .substr(0, vision_with("", "").size() - 2) +
           ",\n  \"model_type\": \"siglip_vision_model\", \"extra\": {\"x\": [1.5, -2]}\n}, \"torch_dtype\": \"float32\"}",
       kTiny},
      {"duplicate unknown keys are skipped too", "{\"x\": 1, \"x\": 2, \"vision_config\": " + vision_with("", "") + "}",
       kTiny},
      {"positional vision configuration", root_with("[64, 16, 100, 1e-6, 2, 3, 3, 4]"), kTiny},
      {"positional root", "[" + vision_with("", "") + "]", kTiny},
      {"positional both", "[[64, 16, 100, 1e-6, 2, 3, 3, 4]]", kTiny},
      {"integer epsilon is a number", root_with(vision_with("layer_norm_eps", "1")), eps_int},
      {"epsilon beyond the float range narrows to infinity", root_with(vision_with("layer_norm_eps", "1e300")),
       huge_eps},
      {"trailing white space", root_with(vision_with("", "")) + " \n\t\r\n", kTiny},
      {"missing layer_norm_eps takes the model default", root_with(vision_with("layer_norm_eps", "")), kTiny,
       {"layer_norm_eps"}},
      {"missing num_channels takes the model default", root_with(vision_with("num_channels", "")), kTiny,
       {"num_channels"}},
      {"published so400m shape", R"({"model_type": "siglip", "vision_config": )" + std::string(kPublishedSo400mVision) + "}",
       SiglipVisionConfig{1152, 384, 4304, 1e-6f, 16, 3, 27, 14}, {"layer_norm_eps", "num_channels"}},
  };
  // `SCOPED_TRACE` labels any failure with the case text, because all cases share one loop.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_siglip_config(c.text);
    // On a failed parse, the parser's own message is printed before the remaining checks of that
    // case are skipped.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->vision_config, c.expected);
    EXPECT_EQ(parsed->defaulted_keys, c.defaulted);
  }
}

struct Rejected {
  const char* what;
  std::string text;
  // The reported position is the column just after the offending token, or at the closing brace of
  // an object lacking a key. For example, `-64` after `  "hidden_size": ` occupies columns 18 to
  // 20, so the error says column 20.
  std::string message;  // the whole detail, position included
};

TEST(SiglipConfig, RejectsWithTheReadersMessageAndPosition) {
  const std::string good = vision_with("", "");
  // Both positional cases show that a seven-element array is rejected even though keys may be
  // defaulted, because only the object form fills missing keys. A number too large for a 64-bit
  // integer is reported as floating point. 1e400, unlike 1e300, fails already at number parsing.
  const Rejected cases[] = {
      {"missing vision_config", "{\"text_config\": {}}", "missing field `vision_config` at line 1 column 19"},
      {"a required key is still required beside a defaulted one", root_with("{\"patch_size\": 4, \"num_channels\": 3}"),
       "missing field `hidden_size` at line 1 column 54"},
      {"the positional form has no defaults", root_with("[64, 16, 100, 2, 3, 3, 4]"),
       "invalid length 7, expected struct SiglipVisionConfig with 8 elements at line 1 column 43"},
      {"first missing field in declaration order", root_with("{\"patch_size\": 4}"),
       "missing field `hidden_size` at line 1 column 35"},
      {"duplicate vision_config", "{\"vision_config\": " + good + ", \"vision_config\": " + good + "}",
       "duplicate field `vision_config` at line 10 column 18"},
      {"duplicate field", root_with("{\"hidden_size\": 64, \"hidden_size\": 64}"),
       "duplicate field `hidden_size` at line 1 column 51"},
      {"negative size", root_with(vision_with("hidden_size", "-64")),
       "invalid value: integer `-64`, expected a non-negative integer for `hidden_size` at line 2 column 20"},
      {"fraction", root_with(vision_with("image_size", "16.0")),
       "invalid type: floating point `16.0`, expected a non-negative integer for `image_size` at line 3 column 20"},
      {"exponent", root_with(vision_with("patch_size", "4e0")),
       "invalid type: floating point `4e0`, expected a non-negative integer for `patch_size` at line 9 column 19"},
      {"size beyond 64 bits", root_with(vision_with("num_channels", "18446744073709551616")),
       "invalid type: floating point `18446744073709551616`, expected a non-negative integer for `num_channels` at "
       "line 7 column 38"},
      {"string size", root_with(vision_with("num_hidden_layers", "\"3\"")),
       "invalid type: string \"3\", expected a non-negative integer for `num_hidden_layers` at line 8 column 26"},
      {"string epsilon", root_with(vision_with("layer_norm_eps", "\"1e-6\"")),
       "invalid type: string \"1e-6\", expected a number for `layer_norm_eps` at line 5 column 26"},
      {"trailing characters", root_with(good) + " x", "trailing characters at line 10 column 4"},
      {"a second root value", root_with(good) + "{}", "trailing characters at line 10 column 3"},
      {"root is not a record", "42", "invalid type: integer `42`, expected struct SiglipConfigFile at line 1 column 2"},
      {"vision_config is not a record", "{\"vision_config\": null}",
       "invalid type: null, expected struct SiglipVisionConfig at line 1 column 22"},
      {"positional vision of 7", root_with("[64, 16, 100, 1e-6, 2, 3, 3]"),
       "invalid length 7, expected struct SiglipVisionConfig with 8 elements at line 1 column 46"},
      {"positional vision of 9", root_with("[64, 16, 100, 1e-6, 2, 3, 3, 4, [5]]"),
       "invalid length 9, expected struct SiglipVisionConfig with 8 elements at line 1 column 54"},
      {"positional root of 0", "[]", "invalid length 0, expected struct SiglipConfigFile with 1 element at line 1 column 2"},
      {"positional root of 2", "[" + good + ", 1]",
       "invalid length 2, expected struct SiglipConfigFile with 1 element at line 10 column 5"},
      {"empty text", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"number overflow", root_with(vision_with("layer_norm_eps", "1e400")),
       "number overflow parsing '1e400' at line 5 column 25"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_siglip_config(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Every failure here, syntax and shape alike, has the `Json` kind.
    EXPECT_EQ(parsed.error().kind(), ModelError::Kind::Json);
    EXPECT_EQ(parsed.error().detail(), c.message);
    // `to_string` is the detail prefixed with the kind's fixed text.
    EXPECT_EQ(parsed.error().to_string(), "model metadata error: " + c.message);
  }
}

TEST(SiglipConfig, FileReaderNamesTheFile) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "siglip_config_file";
  std::filesystem::create_directories(folder);
  // A missing file gives an `Io` error that names the path and includes the operating system's
  // message and code.
  const auto missing = read_siglip_config(folder / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ModelError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(),
            "I/O error: cannot open " + (folder / "absent.json").string() + ": No such file or directory (os error 2)");

  // Passing a directory instead of a file also fails with the `Io` kind.
  const auto directory = read_siglip_config(folder);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ModelError::Kind::Io);

  const auto file = folder / "config.json";
  // The temporary stream is destroyed at the end of the statement, which flushes the text to disk
  // before the read below.
  std::ofstream(file) << "{\"vision_config\": {}}";
  const auto bad = read_siglip_config(file);
  ASSERT_FALSE(bad.has_value());
  // For file input the path is inserted between the fixed text and the parse detail. Column 20 is
  // the closing brace of the empty vision object.
  EXPECT_EQ(bad.error().to_string(),
            "model metadata error: " + file.string() + ": missing field `hidden_size` at line 1 column 20");
}

TEST(ModelError, RendersFixedTextsAndDebugForm) {
  EXPECT_EQ(ModelError::invalid("x").to_string(), "invalid SigLIP model: x");
  // The debug form escapes embedded quotes and backslashes, like a quoted string literal.
  EXPECT_EQ(ModelError::invalid("say \"x\"").debug(), "Invalid(\"say \\\"x\\\"\")");
  EXPECT_EQ(ModelError::safetensors("y").to_string(), "SafeTensors error: y");
  EXPECT_EQ(ModelError::safetensors("y").debug(), "SafeTensors(\"y\")");
  EXPECT_EQ(ModelError::json("z").debug(), "Json(\"z\")");
  EXPECT_FALSE(ModelError::invalid("x").has_source());
  // Only the JSON kind reports an underlying source error here.
  EXPECT_TRUE(ModelError::json("z").has_source());
}

}  // namespace
}  // namespace ipu::models
