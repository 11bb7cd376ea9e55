/*
 * Turns a popc command line into a CompileRequest and a source text into a graph program.
 * parse_compile_request checks the arguments; compile_graph_program then runs preprocess, assemble
 * and write_relocatable in that order, stopping at the first failure with a message prefixed by
 * the source path. The metadata JSON is built from both the request and the assembled object, and
 * is packed next to the ELF bytes by encode_graph_program.
 */
#include "standin/sdk/compiler.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "standin/sdk/assembler.hpp"
#include "standin/sdk/graph_program.hpp"
#include "standin/sdk/object_writer.hpp"

namespace standin::sdk {
namespace {

using ipu::unexpected;

// The first character must be a letter or underscore and the rest letters, digits or underscores,
// so "" and "1X" fail while "_x1" passes.
bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (const char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Letters always come in the order a, w, x: SHF_ALLOC|SHF_EXECINSTR gives "ax", and no flags gives
// "".
std::string flags_text(std::uint64_t flags) {
  std::string out;
  if ((flags & SHF_ALLOC) != 0) out += 'a';
  if ((flags & SHF_WRITE) != 0) out += 'w';
  if ((flags & SHF_EXECINSTR) != 0) out += 'x';
  return out;
}

// Every symbol type other than function or object, section symbols included, is reported as
// "notype".
std::string_view type_text(std::uint8_t type) {
  switch (type) {
    case STT_FUNC: return "function";
    case STT_OBJECT: return "object";
    default: return "notype";
  }
}

// ordered_json keeps insertion order, so the keys come out as target, options, defines, codelets,
// symbols, sections.
std::string metadata_json(const CompileRequest& request, const AssembledObject& assembled) {
  nlohmann::ordered_json json;
  json["target"] = kTarget;
  json["options"] = request.options;
  auto& defines = json["defines"] = nlohmann::ordered_json::array();
  // Each define is written as NAME=VALUE; a bare -DX arrives here with value "1" and shows as
  // "X=1".
  for (const auto& d : request.defines) defines.push_back(d.name + "=" + d.value);
  json["codelets"] = assembled.codelets;
  const RelocatableObject& object = assembled.object;
  auto& symbols = json["symbols"] = nlohmann::ordered_json::array();
  for (const auto& s : object.symbols) {
    // Section symbols and nameless symbols are left out of the list.
    if (s.type == STT_SECTION || s.name.empty()) continue;
    nlohmann::ordered_json entry;
    entry["name"] = s.name;
    entry["binding"] = s.binding == STB_LOCAL ? "local" : "global";
    entry["type"] = type_text(s.type);
    if (s.section == SHN_UNDEF) {
      entry["section"] = nullptr;
    } else {
      // Symbol section indices count from 1 here, so a symbol in section 1 names
      // object.sections[0].
      entry["section"] = object.sections[s.section - 1].name;
    }
    symbols.push_back(std::move(entry));
  }
  auto& sections = json["sections"] = nlohmann::ordered_json::array();
  for (const auto& s : object.sections) {
    // A NOBITS section holds no bytes, so its size comes from nobits_size instead.
    sections.push_back({{"name", s.name},
                        {"size", s.type == SHT_NOBITS ? s.nobits_size : s.bytes.size()},
                        {"flags", flags_text(s.flags)}});
  }
  return json.dump(2) + "\n";
}

}  // namespace

// Options may come in any order. -O and -D may repeat and every occurrence is kept. --target may
// repeat as long as each value matches, while a second -o or a second source is an error. All
// three of target, source and output must appear.
ipu::Result<CompileRequest, std::string> parse_compile_request(std::span<const std::string> arguments) {
  CompileRequest request;
  bool target = false;
  bool output = false;
  bool source = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--target" || a == "-o") {
      if (i + 1 >= arguments.size()) return unexpected(fmt::format("{} needs a value", a));
      // The pre-increment consumes the value, so "-o out.gp" is never rescanned with "out.gp"
      // taken as the source.
      const std::string& value = arguments[++i];
      if (a == "--target") {
        if (value != kTarget) return unexpected(fmt::format("unsupported target {}", value));
        target = true;
      } else {
        if (output) return unexpected(std::string("-o given twice"));
        request.output = value;
        output = true;
      }
    } else if (a.starts_with("-O")) {
      // Only -O0 through -O3 pass: "-O" and "-O10" are rejected.
      if (a.size() != 3 || a[2] < '0' || a[2] > '3') return unexpected(fmt::format("unknown optimisation level {}", a));
      request.options.push_back(a);
    } else if (a.starts_with("-D")) {
      const std::string_view text = std::string_view(a).substr(2);
      // "-DN=5" gives N=5 and "-DN=" gives N with an empty value, while "-D=5" fails because the
      // name is empty.
      const std::size_t equals = text.find('=');
      const std::string_view name = text.substr(0, equals);
      if (!is_identifier(name)) return unexpected(fmt::format("invalid define {}", a));
      request.defines.push_back(
          {std::string(name), equals == std::string_view::npos ? std::string("1") : std::string(text.substr(equals + 1))});
    } else if (a.starts_with("-")) {
      return unexpected(fmt::format("unknown option {}", a));
    } else {
      if (source) return unexpected(std::string("more than one source file"));
      if (!a.ends_with(".S") && !a.ends_with(".cpp")) return unexpected(fmt::format("{} is not a .S or .cpp source", a));
      request.source = a;
      source = true;
    }
  }
  if (!target) return unexpected(std::string("--target is required"));
  if (!source) return unexpected(std::string("a source file is required"));
  if (!output) return unexpected(std::string("-o is required"));
  return request;
}

ipu::Result<std::vector<std::uint8_t>, std::string> compile_graph_program(const CompileRequest& request,
                                                                          std::string_view source_text) {
  auto text = preprocess(source_text, request.defines);
  if (!text) return unexpected(text.error().render(request.source));
  // A .cpp source is assembled as codelet text and a .S source as plain assembly.
  const SourceKind kind = request.source.ends_with(".cpp") ? SourceKind::Codelet : SourceKind::Assembly;
  auto assembled = assemble(*text, kind);
  if (!assembled) return unexpected(assembled.error().render(request.source));
  auto elf = write_relocatable(assembled->object);
  if (!elf) return unexpected(fmt::format("{}: error: {}", request.source, elf.error()));
  return encode_graph_program({metadata_json(request, *assembled), std::move(*elf)});
}

}  // namespace standin::sdk
