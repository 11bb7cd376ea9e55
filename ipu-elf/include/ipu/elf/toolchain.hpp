// The device toolchain front end: compiles one kernel source into an
// inspected Colossus kernel object by running the SDK's compiler ("popc") and
// object tool ("pop-objdump"), and keeps every result in a content-addressed
// cache so that the same source, options and tools are never compiled twice.
//
// Tools are started from their exact path with an argument vector (no shell,
// no PATH search), one at a time, and waited for.
//
// Cache entries are written so that a reader never sees a torn file: each
// tool writes a temporary created in the entry folder (exclusive, never
// through a link); the object is inspected; then the program and metadata
// files are renamed into place and the object last, since the object's
// presence (with the other two) is what makes an entry a hit. Temporaries are
// removed on failure. Processes that compile the same key at once each write
// their own temporaries and rename identical bytes over one another.
//
// The cache root comes from IPU_KERNEL_CACHE, XDG_CACHE_HOME or HOME; without
// them it is "quarn-kernels-<uid>" in the temporary folder, created private
// (0700) and used only while it is a real directory of this user that no one
// else can write or read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/elf/error.hpp"
#include "ipu/elf/inspect.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/sha256.hpp"

namespace ipu::elf {

// What the cache key records of one tool file.
struct ToolIdentity {
  std::string canonical_path;  // absolute, links resolved
  std::uint64_t size = 0;
  std::uint64_t seconds = 0;      // modification time since 1970 (0 before it)
  std::uint32_t nanoseconds = 0;  // within that second (0 before 1970)
  bool operator==(const ToolIdentity&) const = default;
};

// Reads a tool file's identity. A path that cannot be made canonical or a
// file whose status cannot be read is an Io error naming it.
Result<ToolIdentity, ElfError> probe_tool_identity(const std::filesystem::path& tool);
using ToolIdentityProbe = std::function<Result<ToolIdentity, ElfError>(const std::filesystem::path&)>;

// The key bytes of one identity: the path bytes (no terminator), the size as
// u64, the seconds as u64 and the nanoseconds as u32, all little-endian.
std::string identity_bytes(const ToolIdentity& identity);
// Feeds the identity of the tool at `tool_path` into a running digest.
Result<void, ElfError> hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool_path);

// Whether an argument begins with "-O" (so the default "-O2" is not added).
bool has_optimisation_flag(std::span<const std::string> arguments);

// The byte stream whose SHA-256 digest is the cache key: the version tag,
// the target, the source contents (each NUL-terminated), "-O2" when no
// argument is an optimisation flag, every argument NUL-terminated, then the
// compiler's and the object tool's identities.
std::string cache_key_stream(std::string_view target, std::string_view source,
                             std::span<const std::string> arguments, const ToolIdentity& compiler,
                             const ToolIdentity& object_tool);

// The temporary folder: TMPDIR, TMP, TEMP or TEMPDIR, else "/tmp".
std::filesystem::path temporary_folder(const EnvView& env = process_env());

struct CacheRoot {
  std::filesystem::path path;
  // The per-user folder in the temporary folder, which must be private.
  bool private_temporary = false;
  bool operator==(const CacheRoot&) const = default;
};
// First match wins: IPU_KERNEL_CACHE (any value, even empty), XDG_CACHE_HOME
// joined with "quarn/kernels", HOME joined with ".cache/quarn/kernels", else
// the temporary folder joined with "quarn-kernels-<uid>".
CacheRoot choose_cache_root(const EnvView& env = process_env());

// Checks that a private cache root is a directory (not a link) owned by this
// user with no group or other permission bits. With `create`, a missing root
// is made first (mode 0700); without it a missing root is reported as absent.
// An unsafe root is an Io error naming it.
enum class RootState { Absent, Ready };
Result<RootState, ElfError> secure_private_root(const std::filesystem::path& root, bool create);

// The three files of one cache entry.
struct KernelArtifact {
  std::filesystem::path program;   // "kernel.gp", the graph program popc writes
  std::filesystem::path object;    // "kernel.o", the ELF32 object that is linked
  std::filesystem::path metadata;  // "kernel.json", the tool's metadata (unread)

  // Reads the whole object file and inspects it.
  Result<ObjectSummary, ElfError> inspect() const;
  bool operator==(const KernelArtifact&) const = default;
};

// Reads a whole file; Io naming it on failure.
Result<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path);

// One prepared tool run.
struct ToolCommand {
  std::filesystem::path program;       // started from exactly this path
  std::vector<std::string> arguments;  // argv[1..]; argv[0] is the program path
  int standard_output = -1;            // descriptor for the child's stdout; -1 keeps the process's
};

// Runs the command to completion. A program that cannot be started is Io; a
// non-zero exit or a signal is Tool "{label} exited with {status}", the status
// rendered "exit status: N" or "signal: N (SIGNAME)".
Result<void, ElfError> run(const ToolCommand& command, std::string_view label);

class Toolchain {
 public:
  std::filesystem::path compiler;     // <sdk>/bin/popc, as built (not made absolute)
  std::filesystem::path object_tool;  // <sdk>/bin/pop-objdump
  std::string target = "ipu21";

  // Builds the tool paths; cannot fail. When the root holds the stand-in
  // SDK's identity file, logs the warning "using stand-in device toolchain".
  // `env` (read at every compile for the cache root) must outlive the toolchain.
  static Toolchain from_sdk(std::filesystem::path sdk_root, const EnvView& env = process_env());
  static Toolchain from_sdk(std::filesystem::path sdk_root, const EnvView&& env) = delete;

  // The entry for this source and these arguments, compiling it on a miss.
  // `build_folder` is created on a miss (nothing is written into it); `name`
  // labels the events only.
  Result<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                           const std::filesystem::path& build_folder, std::string_view name,
                                           std::span<const std::string> arguments) const;

  // The entry's paths under the current cache root; reads the source and the
  // tool identities, creates nothing.
  Result<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                   std::span<const std::string> arguments) const;

  // Replaces how tool identities are read (tests pin them).
  void set_identity_probe(ToolIdentityProbe probe) { probe_ = std::move(probe); }

 private:
  struct Located;
  Result<Located, ElfError> locate(const std::filesystem::path& source, std::span<const std::string> arguments) const;
  Result<void, ElfError> build(const std::filesystem::path& source, const KernelArtifact& artifact,
                               std::span<const std::string> arguments) const;

  const EnvView* env_ = nullptr;
  ToolIdentityProbe probe_;
};

}  // namespace ipu::elf
