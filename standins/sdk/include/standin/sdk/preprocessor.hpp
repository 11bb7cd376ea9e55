// The stand-in compiler's preprocessor: C comments, object-like macros and
// conditional compilation, enough for the device sources.
//
// Supported: `#define NAME [body]` (object-like only), `#undef`, `#if`,
// `#ifdef`, `#ifndef`, `#elif`, `#else`, `#endif` (expressions with
// `defined`, integer literals and the C operators), `#error`, `//` and `/* */`
// comments. `#include` is rejected (sources stay self-contained, so the
// kernel cache key, which hashes only the source, stays complete). Every
// output line stands where its input line stood, so later stages report the
// source's line numbers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/support/result.hpp"
#include "standin/sdk/source_error.hpp"

namespace standin::sdk {

// The macro every stand-in compilation defines (to 1).
inline constexpr std::string_view kStandinMacro = "__QUARN_STANDIN__";

struct Define {
  std::string name;
  std::string value;  // "1" for a bare -DNAME
  bool operator==(const Define&) const = default;
};

// Expands `source` under the command-line defines (after the predefined
// macro). The result has as many lines as the source.
ipu::Result<std::string, SourceError> preprocess(std::string_view source, const std::vector<Define>& defines);

}  // namespace standin::sdk
