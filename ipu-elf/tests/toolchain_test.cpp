// The toolchain against the stand-in SDK's tools, run through recording
// wrapper scripts (so each test sees which tools ran, with which arguments)
// or replaced by failing fakes.
#include "ipu/elf/toolchain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ipu/support/testing/events.hpp"
#include "test_support.hpp"

namespace ipu::elf {
namespace {

namespace fs = std::filesystem;
using test::write_script;
using test::write_text;

// A minimal kernel that defines quarn_k and returns; changing this text selects a different cache
// entry, which the planted-link test relies on.
const std::string kSource = R"(
    .section .text.quarn_k
    .globl quarn_k
quarn_k:
    br $m10
)";

// Single-quotes a path so the generated scripts pass it as one shell word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class ToolchainTest : public ::testing::Test {
 protected:
  // Runs before each test, so the source sits in that test's fresh temporary folder.
  void SetUp() override { write_text(source_, kSource); }

  void use_recording_popc(const std::string& before = "") { sdk_.use_popc(before); }
  void use_recording_objdump(const std::string& before = "") { sdk_.use_objdump(before); }
  std::vector<std::string> runs() const { return sdk_.runs(); }
  // The tool of each run, with the pop-objdump command.
  std::vector<std::string> tools_run() const {
    std::vector<std::string> tools;
    for (const auto& line : runs()) {
      // The inner find locates the first space and the outer find the second; with no second
      // space, npos keeps the whole line.
      tools.push_back(line.starts_with("popc") ? "popc" : line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    return tools;
  }

  // Returns the names sorted, and empty for a missing folder, so the results compare directly with
  // kEntryFiles.
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Compiles under the name "k" with no extra arguments into dir_/build unless another folder is
  // given; each call builds a new Toolchain from the environment passed in.
  Result<KernelArtifact, ElfError> compile(const EnvView& env, const fs::path& build = {}) {
    return Toolchain::from_sdk(sdk_.root(), env).compile(source_, build.empty() ? dir_ / "build" : build, "k", {});
  }

  // The capture can already hold events from elsewhere, so tests compare its counts before and
  // after instead of checking absolute numbers.
  log::testing::EventCapture events_{"trace"};
  // Members are built in declaration order, and sdk_, source_ and env_ all use dir_, so dir_ must
  // stay above them.
  test::TempDir dir_;
  test::RecordingSdk sdk_{dir_ / "sdk", test::kStandinSdk};
  fs::path source_ = dir_ / "kernel.S";
  // Points the cache into this test's folder, so no test reads or writes a cache shared with
  // others.
  MapEnv env_{{"IPU_KERNEL_CACHE", (dir_ / "cache").string()}};
};

// A cold compile runs these three tools in this order; a cache hit runs none.
const std::vector<std::string> kThreeRuns = {"popc", "pop-objdump extract", "pop-objdump metadata"};
const std::vector<std::string> kEntryFiles = {"kernel.gp", "kernel.json", "kernel.o"};

TEST_F(ToolchainTest, CompilesOnAMissAndReusesTheEntryWithoutRunningATool) {
  const std::size_t compiled_before = events_.count("compiling kernel");
  const KernelArtifact artifact = compile(env_).value();
  EXPECT_EQ(tools_run(), kThreeRuns);
  EXPECT_EQ(files_in(artifact.object.parent_path()), kEntryFiles);
  EXPECT_TRUE(fs::is_directory(dir_ / "build"));
  EXPECT_EQ(artifact.inspect().value().defined_symbols, std::vector<std::string>{"quarn_k"});
  EXPECT_EQ(events_.count("compiling kernel"), compiled_before + 1);
  EXPECT_EQ(events_.count("kernel artifact created"), compiled_before + 1);

  // popc got the default optimisation and wrote a temporary that is gone now.
  const std::string popc = runs()[0];
  // No arguments were given, so -O2 is expected; the temporary popc wrote is the path after "-o".
  const std::string prefix = "popc --target ipu21 -O2 " + source_.string() + " -o ";
  ASSERT_TRUE(popc.starts_with(prefix)) << popc;
  const fs::path written = popc.substr(prefix.size());
  EXPECT_EQ(written.parent_path(), artifact.program.parent_path());
  EXPECT_TRUE(written.filename().string().starts_with("kernel.gp.tmp-")) << written;
  // The temporary must already have been renamed or removed.
  EXPECT_FALSE(fs::exists(written));

  const std::size_t reused_before = events_.count("using cached kernel artifact");
  // A hit returns the same artifact without creating the new build folder.
  EXPECT_EQ(compile(env_, dir_ / "second-build").value(), artifact);
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "second-build"));
  EXPECT_EQ(events_.count("using cached kernel artifact"), reused_before + 1);
  EXPECT_EQ(events_.count("compiling kernel"), compiled_before + 1);
}

TEST_F(ToolchainTest, OptimisationArgumentReplacesTheDefaultOnTheCommandLine) {
  for (const std::string flag : {"-O1", "-O3"}) {
    const std::vector<std::string> arguments = {flag};
    ASSERT_TRUE(Toolchain::from_sdk(sdk_.root(), env_).compile(source_, dir_ / "build", "k", arguments).has_value());
    EXPECT_TRUE(runs().back().starts_with("pop-objdump metadata"));
    // Every compile appends three runs, so this is the latest popc run; if -O1 and -O3 shared a
    // cache entry, the second pass would run nothing and this would still be the -O1 line.
    const std::string popc = runs()[runs().size() - 3];
    EXPECT_TRUE(popc.starts_with("popc --target ipu21 " + flag + " " + source_.string() + " -o ")) << popc;
  }
}

TEST_F(ToolchainTest, AnIncompleteOrUnreadableEntryIsCompiledAgain) {
  const KernelArtifact artifact = compile(env_).value();
  // An entry that lacks its metadata must count as a miss, which adds three runs.
  fs::remove(artifact.metadata);
  ASSERT_TRUE(compile(env_).has_value());
  EXPECT_EQ(runs().size(), 6u);

  // A present but unreadable object must also count as a miss; the artifact keeps its paths, and
  // the rebuilt object at those paths must inspect cleanly.
  test::write_bytes(artifact.object, {0x7F, 'E', 'L', 'F', 2, 1, 1});  // a torn 64-bit header
  ASSERT_TRUE(compile(env_).has_value());
  EXPECT_EQ(runs().size(), 9u);
  EXPECT_TRUE(artifact.inspect().has_value());
  EXPECT_EQ(files_in(artifact.object.parent_path()), kEntryFiles);
}

// A failing or killed tool, or a bad object, ends the compilation with its
// error; the entry keeps no temporary and no kernel object, and the next
// compilation with working tools starts clean.
TEST_F(ToolchainTest, FailuresLeaveNoTemporaryAndNoObjectBehind) {
  // The object that the faked extract step prints in place of the real one.
  test::write_bytes(dir_ / "wide.o", {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xF8, 0, 1, 0});
  struct Case {
    std::string name;
    std::string popc_before;
    std::string objdump_before;
    std::string text;
  };
  const Case cases[] = {
      {"popc exits 2", "exit 2\n", "", "tool failed: popc exited with exit status: 2"},
      {"popc killed mid-write", "for a; do out=$a; done\nprintf QSGP > \"$out\"\nkill -9 $$\n", "",
       "tool failed: popc exited with signal: 9 (SIGKILL)"},
      {"extract writes a 64-bit object", "", "if [ \"$1\" = extract ]; then cat " + quoted(dir_ / "wide.o") + "; exit 0; fi\n",
       "link error: kernel object is not little-endian ELF32"},
      {"metadata fails", "", "if [ \"$1\" = metadata ]; then exit 1; fi\n",
       "tool failed: pop-objdump metadata exited with exit status: 1"},
  };
  for (const auto& c : cases) {
    // Each case reinstalls both wrappers, which replaces the previous case's fake.
    use_recording_popc(c.popc_before);
    use_recording_objdump(c.objdump_before);
    // Each fake changes the tools' identity, so each has an entry of its own.
    const auto r = compile(env_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    // cached_artifact only computes the entry's paths, so the failed entry folder can be inspected
    // without compiling.
    const fs::path failed = Toolchain::from_sdk(sdk_.root(), env_).cached_artifact(source_, {}).value().object.parent_path();
    const auto left = files_in(failed);
    // Any leftover name containing "tmp" means a temporary was not cleaned up.
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) { return f.find("tmp") != std::string::npos; }))
        << c.name;
    EXPECT_FALSE(fs::exists(failed / "kernel.o")) << c.name;
  }
  // Plain wrappers again; their entry was never built in this test, so this compile is a real
  // miss.
  use_recording_popc();
  use_recording_objdump();
  const KernelArtifact artifact = compile(env_).value();
  EXPECT_EQ(files_in(artifact.object.parent_path()), kEntryFiles);
  EXPECT_TRUE(artifact.inspect().has_value());
}

// A tool is started from exactly its path with its arguments as they are: no
// shell reads them and no PATH search finds a program by a bare name.
TEST_F(ToolchainTest, ToolsRunFromTheirExactPathWithArgumentsVerbatim) {
  const fs::path tool = dir_ / "tool";
  const fs::path seen = dir_ / "seen";
  // The script records the argument count and then each argument on its own line, so any
  // splitting, joining or dropped empty argument changes the file.
  write_script(tool, "printf '%s\\n' \"$#\" \"$@\" > " + quoted(seen) + "\n");
  const fs::path planted = dir_ / "planted";
  // Each argument would create planted, change the count or expand if a shell read it; the empty
  // string checks that empty arguments are kept.
  const std::vector<std::string> arguments = {"two words", "$(touch " + planted.string() + ")",
                                              "; touch " + planted.string(), "`touch " + planted.string() + "`", "*",
                                              ""};
  ASSERT_TRUE(run({tool, arguments}, "tool").has_value());
  std::string expected = "6\n";
  for (const auto& a : arguments) expected += a + "\n";
  std::ifstream in(seen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), expected);
  EXPECT_FALSE(fs::exists(planted));

  // "sh" is on every PATH, but not in the working folder.
  ASSERT_FALSE(fs::exists(fs::current_path() / "sh"));
  const auto bare = run({"sh", {"-c", "exit 0"}}, "sh");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind(), ElfError::Kind::Io);
  // The bare name must fail as a missing file with errno 2, not be found on PATH.
  EXPECT_EQ(bare.error().to_string(), "I/O error: sh: No such file or directory (os error 2)");
}

// Temporaries are created exclusively: a link planted under a temporary's
// name is skipped, never written through, and the entry is still built.
TEST_F(ToolchainTest, TemporariesNeverWriteThroughPlantedLinks) {
  ASSERT_TRUE(compile(env_).has_value());
  // The counter of the last temporary name popc wrote ("kernel.gp.tmp-<pid>-<n>").
  const std::string first = runs()[0];
  // The text after the last '-' of the first popc run is the counter in its temporary name.
  const std::uint64_t n = std::stoull(first.substr(first.rfind('-') + 1));

  write_text(source_, kSource + "\n    br $m9\n");  // a new entry
  // The paths of the new, not yet built entry; its folder is created now so links can be placed in
  // it.
  const KernelArtifact artifact = Toolchain::from_sdk(sdk_.root(), env_).cached_artifact(source_, {}).value();
  const fs::path entry = artifact.object.parent_path();
  fs::create_directories(entry);
  const fs::path victim = dir_ / "victim";
  write_text(victim, "keep");
  // Whatever order the three temporaries are made in, each next free name
  // is behind one of these links at first.
  std::vector<fs::path> links;
  for (const std::uint64_t k : {n + 1, n + 3, n + 4, n + 6, n + 7}) {
    for (const std::string stem : {"kernel.gp", "kernel.json", "kernel.o"}) {
      links.push_back(entry / fmt::format("{}.tmp-{}-{}", stem, ::getpid(), k));
      // Every link points at victim, for all three stems at each chosen counter.
      fs::create_symlink(victim, links.back());
    }
  }
  ASSERT_TRUE(compile(env_).has_value());
  // The links must still be links, neither replaced nor followed.
  for (const auto& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
  for (const auto& file : {artifact.object, artifact.metadata, artifact.program}) {
    // symlink_status looks at the final path itself, so a link left there would fail this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  }
  EXPECT_TRUE(artifact.inspect().has_value());
}

TEST_F(ToolchainTest, MissingToolFailsBeforeTheCacheIsConsulted) {
  // The removed wrapper makes pop-objdump missing from the SDK.
  fs::remove(sdk_.root() / "bin/pop-objdump");
  const auto r = compile(env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ElfError::Kind::Io);
  EXPECT_NE(r.error().to_string().find((sdk_.root() / "bin/pop-objdump").string()), std::string::npos);
  // Nothing may run, and neither the cache nor the build folder may be created, before the missing
  // tool is reported.
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
  EXPECT_FALSE(fs::exists(dir_ / "build"));
}

TEST_F(ToolchainTest, OnlyTheStandinSdkIsAnnounced) {
  // The recording SDK is a different root from kStandinSdk, so building from it must not emit the
  // event.
  const std::size_t before = events_.count("using stand-in device toolchain");
  (void)Toolchain::from_sdk(sdk_.root(), env_);
  EXPECT_EQ(events_.count("using stand-in device toolchain"), before);
  (void)Toolchain::from_sdk(test::kStandinSdk, env_);
  EXPECT_EQ(events_.count("using stand-in device toolchain"), before + 1);
  // The event must carry the root it was built from.
  EXPECT_EQ(events_.count("sdk_root=\"" + test::kStandinSdk.string() + "\""), before + 1);
}

// Without IPU_KERNEL_CACHE, XDG_CACHE_HOME and HOME the cache lives in the
// temporary folder, where another user could plant a folder first.
class PrivateRootTest : public ToolchainTest {
 protected:
  // Holds only TMPDIR, pointing into this test's folder, so the cache falls back to a folder
  // there.
  MapEnv temporary_env_{{"TMPDIR", dir_.path().string()}};
  // The root name carries the effective user id.
  fs::path root_ = dir_ / ("quarn-kernels-" + std::to_string(::geteuid()));

  std::string refusal() {
    const auto r = compile(temporary_env_);
    // Returns "accepted" instead of an error, so a missing refusal shows up in the EXPECT_EQ
    // message.
    if (r.has_value()) return "accepted";
    EXPECT_EQ(r.error().kind(), ElfError::Kind::Io);
    return r.error().to_string();
  }
  // A complete entry for this source, planted by someone else.
  void plant_entry() {
    // Builds a good entry in the env_ cache and copies its three files to the paths the temporary
    // root would use; the root is then made by create_directories and not by the toolchain.
    const KernelArtifact good = compile(env_).value();
    const KernelArtifact planted = Toolchain::from_sdk(sdk_.root(), temporary_env_).cached_artifact(source_, {}).value();
    fs::create_directories(planted.object.parent_path());
    for (const auto& [from, to] : {std::pair{good.object, planted.object}, {good.metadata, planted.metadata},
                                   {good.program, planted.program}}) {
      fs::copy_file(from, to);
    }
  }
};

TEST_F(PrivateRootTest, IsCreatedPrivateAndUsed) {
  const KernelArtifact artifact = compile(temporary_env_).value();
  EXPECT_EQ(artifact.object.parent_path().parent_path(), root_);
  struct stat status {};
  ASSERT_EQ(::lstat(root_.c_str(), &status), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(compile(temporary_env_).has_value());
  // The second compile must reuse the entry in the private root.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(PrivateRootTest, PlantedRootsAreRefused) {
  plant_entry();
  // A complete entry sits behind a world-writable root and must still be refused.
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  EXPECT_EQ(refusal(), "I/O error: kernel cache folder " + root_.string() + " is open to other users");

  fs::rename(root_, dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_);
  // The link's target is made private, so the link itself is the only reason for refusal.
  ASSERT_EQ(::chmod((dir_ / "elsewhere").c_str(), 0700), 0);
  EXPECT_EQ(refusal(), "I/O error: kernel cache folder " + root_.string() + " is a symbolic link");
  fs::remove(root_);

  fs::rename(dir_ / "elsewhere", root_);
  // Only root can hand a folder to another owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root_.c_str(), 12345, 12345), 0);
    EXPECT_EQ(refusal(), "I/O error: kernel cache folder " + root_.string() + " is owned by another user");
  }
  // Each refusal happens before any tool runs.
  EXPECT_EQ(runs().size(), 3u) << "only the planting compilation ran tools";
}

// Several processes: the probe program compiles one kernel in a process of
// its own, with the cache root from its environment.
class ToolchainProcessTest : public ToolchainTest {
 protected:
  // Runs the probe program as its own process, with only the cache root added to its environment.
  test::ProcessResult probe(const fs::path& cache) {
    return test::run_process({VANTOR_COMPILE_PROBE, sdk_.root().string(), source_.string(), (dir_ / "build").string()},
                             {"IPU_KERNEL_CACHE=" + cache.string()});
  }
};

TEST_F(ToolchainProcessTest, CompilerOutputStaysOffTheLogStream) {
  // The wrapper prints a line on popc's standard output; that line must reach the probe's standard
  // error, never its standard output.
  use_recording_popc("echo '{\"popc\":\"log line\"}'\n");
  const test::ProcessResult r = probe(dir_ / "cache");
  EXPECT_EQ(test::exit_code(r), 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("object ")) << r.out;
  EXPECT_EQ(r.out.find("log line"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("log line"), std::string::npos);
}

TEST_F(ToolchainProcessTest, EightColdProcessesLeaveOneCompleteEntry) {
  // All eight start before any is waited on, so they race over the same empty cache.
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VANTOR_COMPILE_PROBE, sdk_.root().string(), source_.string(), (dir_ / "build").string()},
        std::vector<std::string>{"IPU_KERNEL_CACHE=" + (dir_ / "shared").string()}));
  }
  std::vector<std::string> outputs;
  for (auto& child : children) {
    const test::ProcessResult r = child->wait();
    EXPECT_EQ(test::exit_code(r), 0) << r.out << r.err;
    outputs.push_back(r.out);
  }
  for (const auto& out : outputs) EXPECT_EQ(out, outputs[0]);
  // Drops "object " (7 characters) and the trailing newline: 7 + 1 = 8.
  const fs::path object = outputs[0].substr(7, outputs[0].size() - 8);
  EXPECT_EQ(files_in(object.parent_path()), kEntryFiles);

  // The same bytes one process alone writes.
  ASSERT_EQ(test::exit_code(probe(dir_ / "alone")), 0);
  // The entry folder's name does not depend on the cache root, so the same name is looked up under
  // "alone".
  const fs::path alone = dir_ / "alone" / object.parent_path().filename() / "kernel.o";
  // Racing processes must leave the same bytes as one process alone, not a torn or mixed object.
  EXPECT_EQ(test::read_bytes(object), test::read_bytes(alone));
  EXPECT_TRUE(inspect_object(test::read_bytes(object)).has_value());
}

}  // namespace
}  // namespace ipu::elf
