// The stand-in SDK as its users meet it: the built popc and pop-objdump
// programs, the bootloader image and the identity file.
#include <elf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipu/elf/inspect.hpp"
#include "ipu/elf/native_bodies.hpp"
#include "ipu/elf/testing.hpp"
#include "standin/sdk/graph_program.hpp"

namespace standin::sdk {
namespace {

namespace fs = std::filesystem;
using ipu::elf::test::exit_code;
using ipu::elf::test::run_process;
using ipu::elf::test::TempDir;

const fs::path kSdk = VANTOR_STANDIN_SDK_DIR;
const std::string kPopc = (kSdk / "bin/popc").string();
const std::string kObjdump = (kSdk / "bin/pop-objdump").string();

const std::string kSource = R"(#ifndef __QUARN_STANDIN__
#error "stand-in only"
#endif
    .section .text.SYMBOL
    .globl SYMBOL
SYMBOL:
    .word 0x5A7E0100 | ((.Lend - .Ldescriptor) / 4)
.Ldescriptor:
    .word 0x20
    .name_of SYMBOL
.Lend:
    br $m10
)";

// Each command line must exit with 2, print the usage line on stderr, write nothing to stdout and
// leave no output file. The k.c path does not exist, yet it is still a usage error, so its
// extension is rejected as a usage fault.
TEST(Popc, RejectsCommandLinesItDoesNotTakeWithUsage) {
  TempDir dir;
  ipu::elf::test::write_text(dir / "k.S", kSource);
  const std::string source = (dir / "k.S").string();
  const std::string out = (dir / "k.gp").string();
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--target", "ipu21", source},                                // no -o
      {source, "-o", out},                                          // no target
      {"--target", "ipu2", source, "-o", out},                      // another target
      {"--target", "ipu21", "-O4", source, "-o", out},              // unknown level
      {"--target", "ipu21", "-O", source, "-o", out},
      {"--target", "ipu21", "-D", source, "-o", out},               // define without a name
      {"--target", "ipu21", "-D1X=2", source, "-o", out},
      {"--target", "ipu21", "-I.", source, "-o", out},              // unknown option
      {"--target", "ipu21", source, source, "-o", out},             // two sources
      {"--target", "ipu21", (dir / "k.c").string(), "-o", out},     // not .S or .cpp
      {"--target", "ipu21", source, "-o"},
  };
  for (const auto& args : lines) {
    std::vector<std::string> argv = {kPopc};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(exit_code(r), 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: popc --target ipu21"), std::string::npos) << testing::PrintToString(args);
    EXPECT_TRUE(r.out.empty());
    // Checked after every case, so a case that wrote the output would also fail each case after
    // it.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(Popc, ReportsSourceFaultsByFileAndLine) {
  TempDir dir;
  ipu::elf::test::write_text(dir / "k.S", kSource + "    frobnicate $m1\n");
  const std::string source = (dir / "k.S").string();
  const auto r = run_process({kPopc, "--target", "ipu21", "-DSYMBOL=quarn_k", source, "-o", (dir / "k.gp").string()});
  EXPECT_EQ(exit_code(r), 1);
  EXPECT_EQ(r.err, source + ":13: error: unknown instruction frobnicate\n");
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(dir / "k.gp"));

  // An unreadable source is also exit 1, not a usage error.
  const auto missing = run_process({kPopc, "--target", "ipu21", (dir / "absent.S").string(), "-o", (dir / "a.gp").string()});
  EXPECT_EQ(exit_code(missing), 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

// Compiles a kernel, then checks that pop-objdump's `extract` and `metadata` give back exactly the
// two parts that `decode_graph_program` finds in the file.
TEST(Popc, WritesAGraphProgramThatPopObjdumpTakesApart) {
  TempDir dir;
  ipu::elf::test::write_text(dir / "k.S", kSource);
  const std::string gp = (dir / "k.gp").string();
  const std::vector<std::string> compile = {kPopc, "--target", "ipu21", "-O1", "-DSYMBOL=quarn_add_f16",
                                            (dir / "k.S").string(), "-o", gp};
  const auto r = run_process(compile);
  ASSERT_EQ(exit_code(r), 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());

  const auto program = ipu::elf::test::read_bytes(gp);
  // The container has at least a 16-byte header, and it opens with the four magic bytes "QSGP".
  ASSERT_GE(program.size(), 16u);
  EXPECT_EQ(std::string(program.begin(), program.begin() + 4), "QSGP");
  const GraphProgram decoded = decode_graph_program(program).value();

  const auto extracted = run_process({kObjdump, "extract", "ipu21", gp});
  ASSERT_EQ(exit_code(extracted), 0);
  const std::vector<std::uint8_t> elf(extracted.out.begin(), extracted.out.end());
  // `extract` writes the raw ELF bytes to stdout, and they must equal the ELF held in the
  // container.
  EXPECT_EQ(elf, decoded.elf);
  const auto summary = ipu::elf::inspect_object(elf).value();
  EXPECT_EQ(summary.defined_symbols, std::vector<std::string>{"quarn_add_f16"});

  const auto metadata = run_process({kObjdump, "metadata", "ipu21", gp});
  ASSERT_EQ(exit_code(metadata), 0);
  EXPECT_EQ(metadata.out, decoded.metadata);
  const auto json = nlohmann::json::parse(metadata.out);
  EXPECT_EQ(json["target"], "ipu21");
  EXPECT_EQ(json["options"], nlohmann::json::array({"-O1"}));
  EXPECT_EQ(json["defines"], nlohmann::json::array({"SYMBOL=quarn_add_f16"}));
  EXPECT_EQ(json["symbols"][0]["name"], "quarn_add_f16");
  EXPECT_EQ(json["sections"][0]["name"], ".text.quarn_add_f16");
  // The metadata must hold no directory path, which is what lets the next compile match byte for
  // byte.
  EXPECT_EQ(metadata.out.find(dir.path().string()), std::string::npos) << "metadata holds no paths";

  // Same input, same bytes, wherever the source lies.
  ipu::elf::test::write_text(dir / "elsewhere/other.S", kSource);
  // In `compile`, index 5 is the source path and index 7 the -o path; only those change.
  std::vector<std::string> again = compile;
  again[5] = (dir / "elsewhere/other.S").string();
  again[7] = (dir / "again.gp").string();
  ASSERT_EQ(exit_code(run_process(again)), 0);
  EXPECT_EQ(ipu::elf::test::read_bytes(dir / "again.gp"), program);
}

// Exit code 2 means the command line is wrong (no arguments, an unknown subcommand, another
// target, a missing file argument), even when the named file is also bad. Exit code 1 means the
// arguments are right but the file is absent or not a valid container. not.gp opens with the magic
// but fails to decode.
TEST(PopObjdump, ExitCodesSeparateUsageFromUnreadableInput) {
  TempDir dir;
  ipu::elf::test::write_text(dir / "not.gp", "QSGP but not really");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"disassemble", "ipu21", (dir / "not.gp").string()}, 2},
      {{"extract", "ipu2", (dir / "not.gp").string()}, 2},
      {{"extract", "ipu21"}, 2},
      {{"extract", "ipu21", (dir / "absent.gp").string()}, 1},
      {{"metadata", "ipu21", (dir / "not.gp").string()}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kObjdump};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_process(argv);
    EXPECT_EQ(exit_code(r), c.code) << testing::PrintToString(c.args);
    EXPECT_TRUE(r.out.empty()) << testing::PrintToString(c.args);
  }
}

// Round trip first, then damage single bytes. Byte 4 holds the version, so setting it to 2 gives
// its own error. The header's sizes must match the total exactly, so one byte short and one byte
// long both fail. Fewer than 16 bytes is not a graph program at all.
TEST(GraphProgram, RejectsContainersWhosePartsDoNotAddUp) {
  const auto good = encode_graph_program({"{}", {1, 2, 3}});
  EXPECT_EQ(decode_graph_program(good).value(), (GraphProgram{"{}", {1, 2, 3}}));
  auto version = good;
  version[4] = 2;
  EXPECT_EQ(decode_graph_program(version).error(), "unsupported graph program version 2");
  auto short_by_one = good;
  short_by_one.pop_back();
  EXPECT_FALSE(decode_graph_program(short_by_one).has_value());
  auto long_by_one = good;
  long_by_one.push_back(0);
  EXPECT_FALSE(decode_graph_program(long_by_one).has_value());
  EXPECT_EQ(decode_graph_program(std::vector<std::uint8_t>(good.begin(), good.begin() + 15)).error(),
            "not a graph program");
}

// Reads the ELF32 header by hand: 52 header bytes, one 32-byte program header, and a 1024-byte
// segment set the minimum size.
TEST(StandinSdk, HoldsTheBootloaderImageAndItsIdentity) {
  const auto image = ipu::elf::test::read_bytes(kSdk / "bin/ipu/tile_bootloader_ipu2.elf");
  ASSERT_GE(image.size(), 52u + 32u + 1024u);
  // Little-endian reads: `u16` joins two bytes, and `u32` joins two `u16` halves, low half first.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(image[at] | image[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(image[4], ELFCLASS32);
  EXPECT_EQ(image[5], ELFDATA2LSB);
  EXPECT_EQ(u16(16), std::uint32_t{ET_EXEC});
  EXPECT_EQ(u16(18), 0xF8u);
  ASSERT_EQ(u16(44), 1u);  // one program header
  // `e_phoff` locates the program header; `p_vaddr`, `p_filesz` and `p_memsz` are then read at
  // offsets 8, 16 and 20.
  const std::size_t ph = u32(28);
  EXPECT_EQ(u32(ph), std::uint32_t{PT_LOAD});
  EXPECT_EQ(u32(ph + 8), 0x4C000u);
  EXPECT_EQ(u32(ph + 16), 1024u);
  EXPECT_EQ(u32(ph + 20), 1024u);
  // `p_offset` locates the segment in the file; its first 16 words must decode as a native body of
  // the Bootloader family.
  const std::size_t segment = u32(ph + 4);
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < 16; ++i) words.push_back(u32(segment + 4 * i));
  const auto body = ipu::elf::native::decode_body(words);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->family->family, ipu::elf::native::Family::Bootloader);

  // The identity file names the same target that popc requires on its command line.
  const auto identity = nlohmann::json::parse(ipu::elf::test::read_bytes(kSdk / "vantor-standin-sdk.json"));
  EXPECT_EQ(identity["target"], "ipu21");
}

}  // namespace
}  // namespace standin::sdk
