// The cache key and the choice of the cache root.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "ipu/elf/toolchain.hpp"

namespace ipu::elf {
namespace {

// The version tag opens every key stream, so changing it changes every key and no existing entry
// is hit again.
constexpr std::string_view kVersionTag = "quarn-kernel-cache-v1";
// This is added to the stream only when no argument starts with "-O". So no arguments and the
// single argument "-O2" both give "...source\0-O2\0" and share one entry.
constexpr std::string_view kDefaultOptimisation = "-O2";

// The NUL after each item keeps neighbouring items apart when they hold no NUL themselves: ("ab",
// "c") and ("a", "bc") give different streams.
void append_terminated(std::string& out, std::string_view item) {
  out.append(item);
  out.push_back('\0');
}

// Writes sizeof(T) bytes, least significant first; a u32 of 0x01020304 appends 04 03 02 01.
template <class T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// Canonical resolution makes different spellings of one tool, or links to it, yield the same path.
// A canonical failure names the given path; a stat failure names the resolved one.
Result<ToolIdentity, ElfError> probe_tool_identity(const std::filesystem::path& tool) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(tool, ec);
  if (ec) return unexpected(ElfError::io_errno(tool.string(), ec.value()));
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) return unexpected(ElfError::io_errno(canonical.string(), errno));
  ToolIdentity identity;
  identity.canonical_path = canonical.string();
  identity.size = static_cast<std::uint64_t>(status.st_size);
  // A modification time before 1970 leaves both seconds and nanoseconds at 0.
  if (status.st_mtim.tv_sec >= 0) {
    identity.seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    identity.nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  }
  return identity;
}

// The path carries no terminator; the three fixed-width fields follow it directly.
std::string identity_bytes(const ToolIdentity& identity) {
  std::string out = identity.canonical_path;
  append_le(out, identity.size);
  append_le(out, identity.seconds);
  append_le(out, identity.nanoseconds);
  return out;
}

Result<void, ElfError> hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool_path) {
  const ToolIdentity identity = IPU_TRY(probe_tool_identity(tool_path));
  hasher.update(identity_bytes(identity));
  return {};
}

// Any "-O" prefix counts, so "-O0" or "-Os" also suppress the default.
bool has_optimisation_flag(std::span<const std::string> arguments) {
  for (const auto& a : arguments) {
    if (a.starts_with("-O")) return true;
  }
  return false;
}

std::string cache_key_stream(std::string_view target, std::string_view source,
                             std::span<const std::string> arguments, const ToolIdentity& compiler,
                             const ToolIdentity& object_tool) {
  std::string stream;
  stream.reserve(source.size() + 256);
  append_terminated(stream, kVersionTag);
  append_terminated(stream, target);
  append_terminated(stream, source);
  if (!has_optimisation_flag(arguments)) append_terminated(stream, kDefaultOptimisation);
  for (const auto& a : arguments) append_terminated(stream, a);
  stream += identity_bytes(compiler);
  stream += identity_bytes(object_tool);
  return stream;
}

std::filesystem::path temporary_folder(const EnvView& env) {
  // The first variable that env_path yields wins, checked in this order.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (auto value = env_path(name, env)) return *value;
  }
  return "/tmp";
}

CacheRoot choose_cache_root(const EnvView& env) {
  if (auto root = env_path("IPU_KERNEL_CACHE", env)) return {*root, false};
  if (auto xdg = env_path("XDG_CACHE_HOME", env)) return {*xdg / "quarn/kernels", false};
  if (auto home = env_path("HOME", env)) return {*home / ".cache/quarn/kernels", false};
  // Uses the effective uid, e.g. uid 1000 with no temporary-folder variables gives
  // "/tmp/quarn-kernels-1000". Only this fallback is marked private.
  return {temporary_folder(env) / fmt::format("quarn-kernels-{}", ::geteuid()), true};
}

Result<RootState, ElfError> secure_private_root(const std::filesystem::path& root, bool create) {
  struct stat status {};
  // lstat, not stat, so a link at the root is reported rather than followed.
  if (::lstat(root.c_str(), &status) != 0) {
    if (errno != ENOENT) return unexpected(ElfError::io_errno(root.string(), errno));
    if (!create) return RootState::Absent;
    // EEXIST is tolerated when another process created the folder meanwhile. The second lstat then
    // checks whatever now exists.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(ElfError::io_errno(root.string(), errno));
    }
    if (::lstat(root.c_str(), &status) != 0) return unexpected(ElfError::io_errno(root.string(), errno));
  }
  const char* problem = nullptr;
  // Checks run in order: link, non-directory, foreign owner, then any group or other permission
  // bit (mode & 077).
  if (S_ISLNK(status.st_mode)) {
    problem = "is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    problem = "is not a directory";
  } else if (status.st_uid != ::geteuid()) {
    problem = "is owned by another user";
  } else if ((status.st_mode & 077) != 0) {
    problem = "is open to other users";
  }
  if (problem != nullptr) {
    return unexpected(ElfError::io(fmt::format("kernel cache folder {} {}", root.string(), problem)));
  }
  return RootState::Ready;
}

}  // namespace ipu::elf
