// Compiling one kernel through the SDK tools behind the artifact cache.
#include "ipu/elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "ipu/support/log.hpp"

namespace ipu::elf {
namespace {

// Log target passed to every log call in this file.
constexpr std::string_view kTarget = "ipu_elf";
// The stand-in SDK marks its root with this file.
constexpr std::string_view kStandinIdentity = "vantor-standin-sdk.json";
// Tries at a fresh temporary name before giving up (only names left behind by
// killed processes whose pid came round again can collide).
constexpr int kTemporaryAttempts = 64;

// A file created exclusively in an entry folder, removed when dropped unless
// it was renamed into place.
class Temporary {
 public:
  // Names have the form stem.tmp-pid-counter; the process-wide atomic counter keeps threads of one
  // process apart, and O_EXCL makes creation fail rather than reuse a name that already exists.
  // Only EEXIST moves on to the next name; any other errno fails at once with the path. O_NOFOLLOW
  // refuses a symbolic link as the final component.
  static Result<Temporary, ElfError> create(const std::filesystem::path& folder, std::string_view stem) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      std::filesystem::path path = folder / fmt::format("{}.tmp-{}-{}", stem, ::getpid(), counter++);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return Temporary(std::move(path), fd);
      if (errno != EEXIST) return unexpected(ElfError::io_errno(path.string(), errno));
    }
    return unexpected(ElfError::io(fmt::format("{}: no free temporary name for {}", folder.string(), stem)));
  }

  // The moved-from object is left with no path and fd -1, so its destructor neither closes nor
  // unlinks what now belongs to this one.
  Temporary(Temporary&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  // Closes the descriptor if still open and unlinks the file unless commit_as cleared the path, so
  // every early return in build removes its partial files.
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Idempotent; fd_ is set to -1 before the result is checked, so the destructor never closes the
  // descriptor a second time, even after a failed close.
  Result<void, ElfError> close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return unexpected(ElfError::io_errno(path_.string(), errno));
    return {};
  }

  // Renames the finished file over `target`; afterwards nothing is removed.
  Result<void, ElfError> commit_as(const std::filesystem::path& target) {
    // Closing first reports write errors before the file is published; if close or rename fails,
    // path_ is still set and the destructor removes the temporary.
    IPU_TRY_VOID(close());
    if (::rename(path_.c_str(), target.c_str()) != 0) return unexpected(ElfError::io_errno(target.string(), errno));
    // Cleared only after a successful rename, so the destructor no longer unlinks anything under
    // the temporary name.
    path_.clear();
    return {};
  }

 private:
  Temporary(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

// stat follows symbolic links, so a link to a regular file counts; a missing file or folder yields
// false.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// An entry counts as cached only if all three files exist and the object still parses, so a
// damaged object forces a rebuild.
bool is_hit(const KernelArtifact& artifact) {
  return names_regular_file(artifact.object) && names_regular_file(artifact.metadata) &&
         names_regular_file(artifact.program) && artifact.inspect().has_value();
}

// Folders that already exist are not an error; only a failure reported through the error code is.
Result<void, ElfError> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(ElfError::io_errno(folder.string(), ec.value()));
  return {};
}

// The view borrows the vector's storage and is valid only while that vector lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

struct Toolchain::Located {
  KernelArtifact artifact;
  CacheRoot root;
};

// Reads the object file afresh on each call and parses it.
Result<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  const auto bytes = IPU_TRY(read_file(object));
  return inspect_object(bytes);
}

// Only a pointer to env is kept, so env must outlive the toolchain and every call on it. A marker
// file at the SDK root only adds a warning; the tool paths are the same either way.
Toolchain Toolchain::from_sdk(std::filesystem::path sdk_root, const EnvView& env) {
  Toolchain toolchain;
  toolchain.compiler = sdk_root / "bin" / "popc";
  toolchain.object_tool = sdk_root / "bin" / "pop-objdump";
  toolchain.env_ = &env;
  toolchain.probe_ = probe_tool_identity;
  if (names_regular_file(sdk_root / kStandinIdentity)) {
    IPU_WARN(kTarget, "using stand-in device toolchain", {"sdk_root", sdk_root.string()});
  }
  return toolchain;
}

Result<Toolchain::Located, ElfError> Toolchain::locate(const std::filesystem::path& source,
                                                       std::span<const std::string> arguments) const {
  const auto contents = IPU_TRY(read_file(source));
  // An empty probe_ falls back to probe_tool_identity; the temporary created for this lives as
  // long as the reference.
  const ToolIdentityProbe& probe = probe_ ? probe_ : ToolIdentityProbe(probe_tool_identity);
  // Both tools are probed before any cache lookup, so a missing tool fails even when an entry for
  // this key exists.
  const ToolIdentity compiler_identity = IPU_TRY(probe(compiler));
  const ToolIdentity object_tool_identity = IPU_TRY(probe(object_tool));
  // The key is built from the source contents, not its path, so identical text at two paths shares
  // one entry.
  const std::string stream =
      cache_key_stream(target, as_text(contents), arguments, compiler_identity, object_tool_identity);
  const std::string key = to_hex(
      Sha256::digest({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}));
  // An env given to from_sdk takes priority; otherwise the process environment picks the root.
  CacheRoot root = choose_cache_root(env_ != nullptr ? *env_ : process_env());
  const std::filesystem::path entry = root.path / key;
  // Pure path computation: nothing on disk is created or read here.
  return Located{{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"}, std::move(root)};
}

Result<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                            std::span<const std::string> arguments) const {
  // Gives the paths the entry would have without checking or creating anything.
  return locate(source, arguments).transform([](Located located) { return std::move(located.artifact); });
}

Result<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source,
                                                    const std::filesystem::path& build_folder, std::string_view name,
                                                    std::span<const std::string> arguments) const {
  Located located = IPU_TRY(locate(source, arguments));
  const KernelArtifact& artifact = located.artifact;

  // A private root is trusted only once it has been checked; a missing one
  // holds no entry.
  bool root_present = true;
  if (located.root.private_temporary) {
    // With false the root is only checked; any state other than Ready is treated as a miss rather
    // than an error.
    root_present = IPU_TRY(secure_private_root(located.root.path, false)) == RootState::Ready;
  }
  if (root_present && is_hit(artifact)) {
    IPU_DEBUG(kTarget, "using cached kernel artifact", {"source", source.string()}, {"name", std::string(name)});
    return artifact;
  }

  IPU_INFO(kTarget, "compiling kernel", {"source", source.string()}, {"name", std::string(name)},
           {"target", target});
  IPU_TRY_VOID(create_folders(build_folder));
  // Called again, now with true, before anything is written into the root.
  if (located.root.private_temporary) IPU_TRY(secure_private_root(located.root.path, true));
  IPU_TRY_VOID(create_folders(artifact.program.parent_path()));
  // A failed build leaves no entry files behind, since build's temporaries remove themselves.
  IPU_TRY_VOID(build(source, artifact, arguments));
  IPU_INFO(kTarget, "kernel artifact created", {"object", artifact.object.string()},
           {"metadata", artifact.metadata.string()});
  return artifact;
}

Result<void, ElfError> Toolchain::build(const std::filesystem::path& source, const KernelArtifact& artifact,
                                        std::span<const std::string> arguments) const {
  const std::filesystem::path entry = artifact.object.parent_path();
  // The temporaries sit in the entry folder itself, so the later renames stay within one folder;
  // if a later create fails, the earlier temporaries are removed on return.
  Temporary program = IPU_TRY(Temporary::create(entry, "kernel.gp"));
  Temporary metadata = IPU_TRY(Temporary::create(entry, "kernel.json"));
  Temporary object = IPU_TRY(Temporary::create(entry, "kernel.o"));
  // Closing only the descriptor keeps the name reserved, as the file still exists.
  IPU_TRY_VOID(program.close());  // popc writes it by name

  ToolCommand popc{compiler, {"--target", target}, STDERR_FILENO};  // popc's stdout is a log stream
  // -O2 goes first and only when the caller gave no optimisation flag; the caller's arguments
  // follow it, then the source and the output path.
  if (!has_optimisation_flag(arguments)) popc.arguments.emplace_back("-O2");
  popc.arguments.insert(popc.arguments.end(), arguments.begin(), arguments.end());
  popc.arguments.push_back(source.string());
  popc.arguments.emplace_back("-o");
  popc.arguments.push_back(program.path().string());
  IPU_TRY_VOID(run(popc, "popc"));
  // The object tool's standard output goes to the object temporary's descriptor; the metadata is
  // captured the same way in the next call.
  IPU_TRY_VOID(run({object_tool, {"extract", target, program.path().string()}, object.fd()}, "pop-objdump extract"));
  IPU_TRY_VOID(
      run({object_tool, {"metadata", target, program.path().string()}, metadata.fd()}, "pop-objdump metadata"));
  // Closing before reading back makes close errors fail the build before anything is committed.
  IPU_TRY_VOID(object.close());
  IPU_TRY_VOID(metadata.close());

  // The extracted object must parse before any rename, so an invalid object never becomes a cache
  // entry.
  const auto bytes = IPU_TRY(read_file(object.path()));
  IPU_TRY(inspect_object(bytes));

  // The object last: an entry is a hit only once it is there.
  IPU_TRY_VOID(program.commit_as(artifact.program));
  // If a rename here fails, the files already renamed stay, but without kernel.o the entry is
  // never a hit, and the remaining temporaries are removed.
  IPU_TRY_VOID(metadata.commit_as(artifact.metadata));
  IPU_TRY_VOID(object.commit_as(artifact.object));
  return {};
}

}  // namespace ipu::elf
