/*
 * Tests the kernel cache key and where entries live: the exact byte stream that is hashed, that
 * each input changes the key, which environment variable selects the cache root, and how a tool's
 * identity is read from the file system. Keys are computed either directly with cache_key_stream
 * and Sha256, as locate does, or through a Toolchain whose probe returns fixed identities, so no
 * real tool files are needed and nothing is compiled.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "ipu/elf/toolchain.hpp"
#include "test_support.hpp"

namespace ipu::elf {
namespace {

// Fixed identities with canonical path, size, seconds and nanoseconds, the fields the later tests
// change one at a time.
const ToolIdentity kPopc{"/sdk/bin/popc", 1000, 1700000000, 0};
const ToolIdentity kObjdump{"/sdk/bin/pop-objdump", 2000, 1700000000, 500};

// Hashes the stream exactly as locate does, so its result is the entry folder's name.
std::string key_of(std::string_view target, std::string_view source, std::vector<std::string> arguments,
                   const ToolIdentity& compiler = kPopc, const ToolIdentity& object_tool = kObjdump) {
  const std::string stream = cache_key_stream(target, source, arguments, compiler, object_tool);
  return to_hex(Sha256::digest({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}));
}

// Tools with pinned identities, so that keys do not depend on the files.
Toolchain pinned_toolchain(const EnvView& env) {
  Toolchain toolchain = Toolchain::from_sdk("/sdk", env);
  // from_sdk("/sdk") puts the compiler at /sdk/bin/popc, so this probe returns kPopc for it and
  // kObjdump for any other tool.
  toolchain.set_identity_probe([](const std::filesystem::path& tool) -> Result<ToolIdentity, ElfError> {
    return tool == "/sdk/bin/popc" ? kPopc : kObjdump;
  });
  return toolchain;
}

TEST(CacheKey, HashesTheDocumentedStream) {
  const std::string stream = cache_key_stream("ipu21", "x", {}, kPopc, kObjdump);
  // The checks below cover the first 67 of the 107 bytes.
  EXPECT_EQ(stream.size(), 107u);
  // Every field ends in a NUL byte, and with no arguments the default -O2 is part of the stream.
  EXPECT_EQ(stream.substr(0, 34), std::string("quarn-kernel-cache-v1\0ipu21\0x\0-O2\0", 34));
  EXPECT_EQ(stream.substr(34, 13), "/sdk/bin/popc");
  // size 1000, 1700000000 s, 0 ns, little-endian
  EXPECT_EQ(stream.substr(47, 20), std::string("\xE8\x03\0\0\0\0\0\0\x00\xF1\x53\x65\0\0\0\0\0\0\0\0", 20));
  // The same digest names the entry folder in EntryFolderIsTheRootJoinedWithTheKey, which hashes
  // the same inputs.
  EXPECT_EQ(key_of("ipu21", "x", {}), "b3ab7200ccbb07826c06710e94f943a06e4c69ac8d6270a0f9cf08a7b77a0d53");
}

TEST(CacheKey, AnOptimisationArgumentReplacesTheDefault) {
  for (const std::string flag : {"-O1", "-O", "-O3"}) {
    const std::vector<std::string> arguments = {flag};
    const std::string stream = cache_key_stream("ipu21", "x", arguments, kPopc, kObjdump);
    // A caller's optimisation flag replaces -O2 and is hashed NUL-terminated like any other
    // argument.
    EXPECT_EQ(stream.find("-O2"), std::string::npos) << flag;
    EXPECT_NE(stream.find(flag + std::string(1, '\0')), std::string::npos) << flag;
  }
  // Only arguments that are themselves an optimisation flag count; a define containing O2, a lone
  // dash and O2 without its dash do not.
  EXPECT_FALSE(has_optimisation_flag(std::vector<std::string>{"-DO2=1", "-", "O2"}));
}

TEST(CacheKey, EveryInputOfTheKeyChangesIt) {
  const std::string base = key_of("ipu21", "source", {"-DA=1", "-DB=2"});
  struct Case {
    std::string name;
    std::string key;
  };
  ToolIdentity bigger = kPopc;
  bigger.size = 1001;
  ToolIdentity touched = kObjdump;
  touched.nanoseconds = 501;
  ToolIdentity moved = kPopc;
  moved.canonical_path = "/other/bin/popc";
  // Each case changes one input of base; argument order and splitting count because each argument
  // is hashed separately with its terminator.
  const Case cases[] = {
      {"source byte", key_of("ipu21", "sourcf", {"-DA=1", "-DB=2"})},
      {"argument", key_of("ipu21", "source", {"-DA=1", "-DB=3"})},
      {"argument order", key_of("ipu21", "source", {"-DB=2", "-DA=1"})},
      {"argument split", key_of("ipu21", "source", {"-DA=1-DB=2"})},
      {"target", key_of("ipu2", "source", {"-DA=1", "-DB=2"})},
      {"compiler size", key_of("ipu21", "source", {"-DA=1", "-DB=2"}, bigger)},
      {"object tool time", key_of("ipu21", "source", {"-DA=1", "-DB=2"}, kPopc, touched)},
      {"compiler path", key_of("ipu21", "source", {"-DA=1", "-DB=2"}, moved)},
  };
  for (const auto& c : cases) EXPECT_NE(c.key, base) << c.name;
}

TEST(CacheKey, TheSameSourceTextFromTwoPathsSharesOneEntry) {
  test::TempDir dir;
  test::write_text(dir / "a/kernel.S", "same text\n");
  test::write_text(dir / "b/other_name.S", "same text\n");
  // Only IPU_KERNEL_CACHE is set, so it alone decides the root.
  const MapEnv env{{"IPU_KERNEL_CACHE", (dir / "cache").string()}};
  const Toolchain toolchain = pinned_toolchain(env);
  const KernelArtifact a = toolchain.cached_artifact(dir / "a/kernel.S", {}).value();
  const KernelArtifact b = toolchain.cached_artifact(dir / "b/other_name.S", {}).value();
  // The source's path plays no part in the key, only its text.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.object.parent_path().parent_path(), dir / "cache");
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));  // nothing is created
}

TEST(CacheRoot, FirstSetVariableWins) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    MapEnv env;
    CacheRoot root;
  };
  // Checked in order: IPU_KERNEL_CACHE, XDG_CACHE_HOME, HOME, then TMPDIR and finally /tmp; only
  // the last two give private temporary roots, with the effective user id appended. A set but
  // empty IPU_KERNEL_CACHE still wins.
  const Case cases[] = {
      {{{"IPU_KERNEL_CACHE", "/c"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, {"/c", false}},
      {{{"IPU_KERNEL_CACHE", ""}, {"HOME", "/h"}}, {"", false}},  // empty: relative to the working folder
      {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, {"/x/quarn/kernels", false}},
      {{{"HOME", "/h"}}, {"/h/.cache/quarn/kernels", false}},
      {{{"TMPDIR", "/scratch"}}, {"/scratch/quarn-kernels-" + uid, true}},
      {{}, {"/tmp/quarn-kernels-" + uid, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_cache_root(c.env), c.root) << c.root.path;
}

TEST(CacheRoot, EntryFolderIsTheRootJoinedWithTheKey) {
  test::TempDir dir;
  test::write_text(dir / "k.S", "x");
  const MapEnv env{{"HOME", "/h"}};
  const KernelArtifact artifact = pinned_toolchain(env).cached_artifact(dir / "k.S", {}).value();
  // Source "x", no arguments and the pinned identities give the digest checked in
  // HashesTheDocumentedStream.
  const std::string entry = "/h/.cache/quarn/kernels/b3ab7200ccbb07826c06710e94f943a06e4c69ac8d6270a0f9cf08a7b77a0d53";
  EXPECT_EQ(artifact.program, entry + "/kernel.gp");
  EXPECT_EQ(artifact.object, entry + "/kernel.o");
  EXPECT_EQ(artifact.metadata, entry + "/kernel.json");
}

TEST(ToolIdentity, ReadsTheCanonicalPathSizeAndTime) {
  test::TempDir dir;
  test::write_text(dir / "tool", std::string(1000, 'x'));
  std::filesystem::create_symlink(dir / "tool", dir / "link");
  const timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "tool").c_str(), times, 0), 0);
  // Probed through a symbolic link, the identity names the canonical target.
  const ToolIdentity identity = probe_tool_identity(dir / "link").value();
  EXPECT_EQ(identity.canonical_path, std::filesystem::canonical(dir / "tool").string());
  EXPECT_EQ(identity.size, 1000u);
  EXPECT_EQ(identity.seconds, 1700000000u);
  EXPECT_EQ(identity.nanoseconds, 5u);

  // Times before 1970 clamp to zero seconds and zero nanoseconds.
  const timespec before_1970[2] = {{-5, 7}, {-5, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "tool").c_str(), before_1970, 0), 0);
  const ToolIdentity old = probe_tool_identity(dir / "tool").value();
  EXPECT_EQ(old.seconds, 0u);
  EXPECT_EQ(old.nanoseconds, 0u);

  // A missing tool gives an I/O error that names its path.
  const auto missing = probe_tool_identity(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ElfError::Kind::Io);
  EXPECT_NE(missing.error().to_string().find((dir / "absent").string()), std::string::npos);
}

}  // namespace
}  // namespace ipu::elf
