// The stand-in device compiler (popc): command line, and one source compiled
// into a graph program (preprocessor, assembler, ELF writer, metadata).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/support/result.hpp"
#include "standin/sdk/preprocessor.hpp"

namespace standin::sdk {

inline constexpr std::string_view kTarget = "ipu21";
inline constexpr std::string_view kPopcUsage =
    "usage: popc --target ipu21 [-O0|-O1|-O2|-O3] [-DNAME[=VALUE]]... SOURCE.S|SOURCE.cpp -o OUTPUT";

struct CompileRequest {
  std::vector<std::string> options;  // optimisation flags, as given
  std::vector<Define> defines;       // command-line defines, in order
  std::string source;
  std::string output;
};

// Parses popc's arguments (without argv[0]); the error is the reason the
// command line is not accepted.
ipu::Result<CompileRequest, std::string> parse_compile_request(std::span<const std::string> arguments);

// Compiles the source text; the error is one "file:line: error: ..." line,
// with the source path as given.
ipu::Result<std::vector<std::uint8_t>, std::string> compile_graph_program(const CompileRequest& request,
                                                                          std::string_view source_text);

}  // namespace standin::sdk
