/*
 * Tests how the tool writes its output files and packs its input. Writers are lambdas over a
 * `package::File`: `writes` succeeds, and `fails_after_writing` writes some bytes and then fails.
 * The tests check that new files get 0666 under the process mask and that a replaced file keeps
 * its bits. They also check that a failed or refused write leaves the old contents and no stray
 * file, that links and FIFOs are written where they point, and that errors name the requested
 * path. Permission tests run through `holds_unprivileged`, so they still mean something when the
 * suite runs as root.
 */
#include "ipu/runtime/tool/output_files.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>

#include "ipu/support/testing/events.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes untranslated, so the text compares exactly with what the writer
// produced.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Masking with 0777 drops the file-type and setuid/setgid/sticky bits. stat follows links, so a
// link path reports its target's bits.
mode_t permission_bits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A writer that writes `text` and closes the file.
auto writes(std::string text) {
  // The text is moved into the lambda once; each call writes the same bytes through the File it is
  // handed, which it consumes.
  return [text = std::move(text)](package::File file) {
    return write_bytes(std::move(file), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
}

// A writer that writes part of its output, then fails as a full disk would.
auto fails_after_writing(std::string text) {
  // IPU_TRY_VOID returns early only if the write itself failed. Otherwise the bytes are already
  // out when the error comes back, which is the partial write the tests need.
  return [text = std::move(text)](package::File file) -> Result<void, DynError> {
    IPU_TRY_VOID(writes(text)(std::move(file)));
    return unexpected(DynError::message("No space left on device (os error 28)"));
  };
}

// Sets the process mask for the life of the object.
class Umask {
 public:
  // ::umask returns the previous mask, which the destructor puts back; copying is deleted so it is
  // restored exactly once.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(OutputFile, NewFilesGetReadWriteBitsUnderTheProcessMask) {
  TempDir dir;
  // The expected bits are 0666 & ~mask: 0666, 0644 and 0600 for the three masks.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const Umask umask(mask);
    // {:o} prints the mask in octal, giving new-0, new-22 and new-77.
    const fs::path path = dir / fmt::format("new-{:o}", mask);
    ASSERT_TRUE(write_output_file(path, writes("package")));
    EXPECT_EQ(read_text(path), "package");
    EXPECT_EQ(permission_bits(path), 0666 & ~mask) << std::oct << mask;
  }
}

TEST(OutputFile, ReplacingAFileKeepsItsPermissionBitsAndLeavesNothingElse) {
  TempDir dir;
  const fs::path path = dir / "package.ipupkg";
  // The old text is longer than the new, so any leftover tail would show. 0604 is a mode no mask
  // in use would give a fresh file.
  write_text_file(path, "an older, longer package");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(write_output_file(path, writes("new")));
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(permission_bits(path), 0604u);
  // A listing of only the target shows no temporary was left beside it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"package.ipupkg"});
}

TEST(OutputFile, AFailedWriterLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path old_file = dir / "package.ipupkg";
  write_text_file(old_file, "good package of an earlier run");
  const fs::path fresh = dir / "fresh.bin";

  const auto failed = write_output_file(old_file, fails_after_writing("half a pack"));
  ASSERT_FALSE(failed);
  // Errors read "cannot write <requested path>: " followed by the writer's own message.
  EXPECT_EQ(failed.error().to_string(), "cannot write " + old_file.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read_text(old_file), "good package of an earlier run");

  // On a path that did not exist, the failed write must not leave a partial file behind.
  EXPECT_FALSE(write_output_file(fresh, fails_after_writing("half")));
  EXPECT_FALSE(fs::exists(fresh));

  // The package writer validates before it writes: an invalid application
  // is refused without touching the earlier package.
  const auto invalid = write_package_file(old_file, package::Application{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "cannot write " + old_file.string() + ": invalid package: application has no tiles");
  EXPECT_EQ(read_text(old_file), "good package of an earlier run");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"package.ipupkg"});
}

TEST(OutputFile, SymbolicLinksKeepPointingAtTheFileTheyName) {
  TempDir dir;
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "links");
  write_text_file(dir / "out/pkg", "old");
  // The relative target is resolved from the links folder, not from the working directory.
  fs::create_symlink("../out/pkg", dir / "links/relative");    // relative to the link's own folder
  fs::create_symlink(dir / "links/relative", dir / "links/chain");  // a link to a link
  fs::create_symlink("../out/missing", dir / "links/dangling");

  // Writing through chain resolves two links to out/pkg; both links must stay links rather than be
  // replaced by regular files.
  ASSERT_TRUE(write_output_file(dir / "links/chain", writes("through two links")));
  EXPECT_EQ(read_text(dir / "out/pkg"), "through two links");
  EXPECT_TRUE(fs::is_symlink(dir / "links/chain"));
  EXPECT_TRUE(fs::is_symlink(dir / "links/relative"));

  // A dangling link names a new file: it is created where the link points.
  ASSERT_TRUE(write_output_file(dir / "links/dangling", writes("created")));
  EXPECT_TRUE(fs::is_symlink(dir / "links/dangling"));
  EXPECT_EQ(read_text(dir / "out/missing"), "created");

  // A failed write through a link keeps the linked file.
  EXPECT_FALSE(write_output_file(dir / "links/relative", fails_after_writing("x")));
  EXPECT_EQ(read_text(dir / "out/pkg"), "through two links");
  // Neither folder may hold a temporary after the three writes.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"links", "out"}));
  EXPECT_EQ(testing::TempDir::names_in(dir / "out"), (std::vector<std::string>{"missing", "pkg"}));
}

TEST(OutputFile, AFifoIsWrittenDirectly) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open first, so the write neither blocks nor hangs
  // the test if the FIFO were (wrongly) replaced; the text fits the pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto written = write_output_file(fifo, writes("streamed"));
  char buffer[64] = {};
  // The read is non-blocking, so n is -1 when nothing arrived; the comparison below treats that as
  // empty.
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  // Asserted after closing the reader, so a failure does not leak the descriptor.
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "streamed");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pipe"});
}

// Runs `check` in a child process without the superuser's power over file
// permissions (as "nobody" when this process is root); true when it returned true.
bool holds_unprivileged(const std::function<bool()>& check) {
  // Without root, the kernel already enforces permissions, so the check runs in this process.
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child == 0) {
    // 65534 is used as both group and user; the group is dropped first, because after setuid the
    // process could no longer change it. _exit leaves the child without running the parent's exit
    // handlers.
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && check() ? 0 : 1);
  }
  int status = 0;
  // True only if fork succeeded, the child exited normally and its status was 0.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OutputFile, AWritableFileInAClosedFolderIsWrittenInPlace) {
  TempDir dir;
  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  write_text_file(closed / "pkg", "old");
  // The outer folder must be searchable by the unprivileged user. The inner one forbids creating
  // entries, and the file itself is writable by anyone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  ASSERT_EQ(::chmod((closed / "pkg").c_str(), 0666), 0);
  EXPECT_TRUE(holds_unprivileged([&] {
    // The existing file is written in place; a new one cannot be created.
    return write_output_file(closed / "pkg", writes("new")) && !write_output_file(closed / "other", writes("x"));
  }));
  // Write permission is given back before the folder is read and listed.
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  EXPECT_EQ(read_text(closed / "pkg"), "new");
  EXPECT_EQ(TempDir::names_in(closed), std::vector<std::string>{"pkg"});
}

TEST(OutputFile, AReadOnlyFileIsRefusedNotReplaced) {
  TempDir dir;
  const fs::path path = dir / "pkg";
  write_text_file(path, "kept");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // a temporary could be made beside it
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_TRUE(holds_unprivileged([&] {
    const auto written = write_output_file(path, writes("new"));
    return !written && written.error().to_string() ==
                           "cannot write " + path.string() + ": cannot open it: Permission denied (os error 13)";
  }));
  EXPECT_EQ(read_text(path), "kept");
  EXPECT_EQ(permission_bits(path), 0444u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pkg"});
}

TEST(OutputFile, ErrorsNameTheRequestedPath) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // The first error comes from opening the target, which is a directory.
  EXPECT_EQ(write_output_file(dir / "folder", writes("x")).error().to_string(),
            "cannot write " + (dir / "folder").string() + ": cannot open it: Is a directory (os error 21)");
  // The second comes earlier, from creating the temporary in a parent folder that does not exist.
  EXPECT_EQ(write_output_file(dir / "missing/pkg", writes("x")).error().to_string(),
            "cannot write " + (dir / "missing/pkg").string() + ": cannot create a temporary file in " +
                (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(OutputFile, ProfileFilesReportTheirEvents) {
  TempDir dir;
  log::testing::EventCapture events;
  package::MemoryProfile memory;
  memory.tiles.resize(3);
  // Each profile writer reports one event naming its path and a summary: the tile count for
  // memory, the clock for cycles.
  ASSERT_TRUE(write_memory_profile_file(dir / "memory.capnp", memory));
  package::ProfileReport cycles;
  cycles.clock = 1'500'000'000;
  ASSERT_TRUE(write_cycle_profile_file(dir / "cycles.capnp", cycles));
  EXPECT_GT(fs::file_size(dir / "memory.capnp"), 0u);
  EXPECT_GT(fs::file_size(dir / "cycles.capnp"), 0u);
  EXPECT_EQ(events.named("wrote SigLIP allocator memory profile"),
            std::vector<std::string>{"wrote SigLIP allocator memory profile path=\"" + (dir / "memory.capnp").string() +
                                     "\" tiles=3"});
  EXPECT_EQ(events.named("wrote semantic SigLIP cycle profile"),
            std::vector<std::string>{"wrote semantic SigLIP cycle profile path=\"" + (dir / "cycles.capnp").string() +
                                     "\" clock_hz=1500000000"});
}

TEST(PackedInput, InputsRepeatedPerInvocationThenConstantsOnce) {
  HostTensorSet host;
  package::Binding input{"patches", "f16", {1, 2}, {{0, 3, 0, 0x60000}}};
  package::Binding constant{"weight", "f16", {1, 1}, {{0, 2, 0, 0x70000}}};
  ASSERT_TRUE(host.push_input(input, {1, 2, 3}));
  ASSERT_TRUE(host.push(constant, {9, 8}));
  // Three invocations give the 3-byte input three times, then the 2 constant bytes once: 11 bytes.
  // With zero invocations only the constants remain.
  EXPECT_EQ(*pack_input(host, 3), (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 8}));
  EXPECT_EQ(*pack_input(host, 0), (std::vector<std::uint8_t>{9, 8}));

  TempDir dir;
  const std::vector<std::uint8_t> packed = *pack_input(host, 2);
  ASSERT_TRUE(write_packed_input_file(dir / "input.bin", packed));
  // Two invocations: 2 × 3 input bytes + 2 constant bytes = 8 bytes on disk.
  EXPECT_EQ(read_text(dir / "input.bin"), std::string("\x01\x02\x03\x01\x02\x03\x09\x08", 8));
}

TEST(PackedInput, SizesThatCannotBeHeldStopNamingTheSetting) {
  const std::string stop_4294967295 =
      "IPU_SIGLIP_INVOCATIONS=4294967295 needs a packed input of 4294967295 invocations of 1048576 bytes and 0 "
      "constant bytes, more than this machine can hold";
  // 4294967295 × 1048576 bytes fits in 64 bits yet is refused as too large to hold, and the
  // message names the invocation setting and both sizes.
  EXPECT_EQ(packed_input_size(1 << 20, 0, 0xFFFFFFFFu).error().to_string(), stop_4294967295);
  EXPECT_FALSE(packed_input_size(SIZE_MAX / 2, 0, 3));           // the product wraps
  EXPECT_FALSE(packed_input_size(SIZE_MAX / 4, SIZE_MAX / 2, 2));  // the sum wraps
  // 100 × 2 + 28 = 228 meets the limit of 228; one more constant byte makes 229 and is refused.
  EXPECT_EQ(*packed_input_size(100, 28, 2, 228), 228u);
  EXPECT_FALSE(packed_input_size(100, 29, 2, 228));
  // Without a fourth argument, 933120 × 1 + 1000000 = 1933120 is accepted.
  EXPECT_EQ(*packed_input_size(933'120, 1'000'000, 1), 1'933'120u);
}

}  // namespace
}  // namespace ipu::runtime::tool
