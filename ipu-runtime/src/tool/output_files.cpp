#include "ipu/runtime/tool/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vantor";

// Symbolic links followed before giving up, as the kernel does (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary before giving up; each is random, so a
// clash means another writer is using the same folder at the same moment.
constexpr int kTemporaryAttempts = 64;
// Bytes of the target's name kept in the temporary's name, so that the
// temporary stays below the 255-byte limit of a file name.
constexpr std::size_t kNameBytesKept = 200;

// "{what}: {system text} (os error {number})".
DynError os_failure(std::string_view what, int error_number) {
  return DynError::format("{}: {} (os error {})", what, std::system_category().message(error_number), error_number);
}

std::string folder_text(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// How a target is written.
struct Target {
  // The file to replace (the end of the symbolic-link chain); nullopt: the
  // requested path is opened and written directly.
  std::optional<fs::path> file;
  // The permission bits of the file replaced, kept on the new one.
  std::optional<mode_t> mode;
};

// The path at the end of the symbolic-link chain that starts at `path`
// (only the last component is followed: the links inside the folders do not
// change which folder the file is in). nullopt when a link cannot be read or
// the chain is too long.
std::optional<fs::path> follow_links(fs::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::nullopt;
}

Target classify(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return {};
    // A file this process may not write is not replaced behind its back:
    // the direct open reports the refusal, as it would without the rename.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return {};
    // Replace the very file the path names; anything that resolves
    // elsewhere (a /proc link, a race with another writer) is written in place.
    const std::optional<fs::path> file = follow_links(path);
    struct stat own {};
    if (!file || ::lstat(file->c_str(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_dev != st.st_dev ||
        own.st_ino != st.st_ino)
      return {};
    return {file, st.st_mode & 0777};
  }
  if (errno != ENOENT) return {};  // the direct open reports the error
  // A new file, perhaps named through a dangling link: create what it names.
  const std::optional<fs::path> file = follow_links(path);
  struct stat own {};
  if (!file || ::lstat(file->c_str(), &own) == 0 || errno != ENOENT) return {};
  return {file, std::nullopt};
}

Result<void, DynError> write_directly(const fs::path& path, const detail::OutputWriter& write) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(os_failure("cannot open it", errno));
  return write(package::File(fd));
}

// A new, empty temporary file beside `file`: its descriptor (with its path
// in `temporary`), or minus the error number.
int create_temporary(const fs::path& file, fs::path& temporary) {
  const std::string name = file.filename().string().substr(0, kNameBytesKept);
  std::random_device random;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
    temporary = file.parent_path() / fmt::format(".{}.{:016x}.partial", name, tag);
    const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// Hands a duplicate of `fd` to the writer (which closes it), then keeps the
// original to set the mode and flush the data before the rename.
Result<void, DynError> fill_and_flush(int fd, const std::optional<mode_t>& mode, const detail::OutputWriter& write) {
  const int writer_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return unexpected(os_failure("cannot duplicate the temporary file's descriptor", errno));
  IPU_TRY_VOID(write(package::File(writer_fd)));
  if (mode && ::fchmod(fd, *mode) != 0) return unexpected(os_failure("cannot set the permission bits", errno));
  if (::fsync(fd) != 0) return unexpected(os_failure("cannot flush the data to disk", errno));
  return {};
}

Result<void, DynError> replace(const fs::path& file, const std::optional<mode_t>& mode,
                               const detail::OutputWriter& write) {
  fs::path temporary;
  const int fd = create_temporary(file, temporary);
  if (fd < 0 && mode && (-fd == EACCES || -fd == EPERM)) {
    // A writable file in a folder that takes no new files: it can only be
    // written in place, as it could before.
    IPU_WARN(kTarget, "writing an output file in place: its folder takes no temporary file", {"path", file.string()});
    return write_directly(file, write);
  }
  if (fd < 0) return unexpected(os_failure(fmt::format("cannot create a temporary file in {}", folder_text(file)), -fd));
  Result<void, DynError> done = fill_and_flush(fd, mode, write);
  // The descriptor is released even when close fails, so it is never closed twice.
  if (::close(fd) != 0 && done) done = unexpected(os_failure("cannot close the temporary file", errno));
  if (done && ::rename(temporary.c_str(), file.c_str()) != 0)
    done = unexpected(os_failure(fmt::format("cannot rename the temporary file to {}", file.string()), errno));
  if (!done) ::unlink(temporary.c_str());
  return done;
}

DynError cannot_hold(std::uint32_t invocations, std::size_t input_bytes, std::size_t constant_bytes) {
  return DynError::format(
      "IPU_SIGLIP_INVOCATIONS={} needs a packed input of {} invocations of {} bytes and {} constant bytes, "
      "more than this machine can hold",
      invocations, invocations, input_bytes, constant_bytes);
}

}  // namespace

namespace detail {

Result<void, DynError> write_output_file(const fs::path& path, const OutputWriter& write) {
  const Target target = classify(path);
  Result<void, DynError> done = target.file ? replace(*target.file, target.mode, write) : write_directly(path, write);
  if (!done) return unexpected(DynError::format("cannot write {}: {}", path.string(), done.error().to_string()));
  return {};
}

}  // namespace detail

Result<void, DynError> write_bytes(package::File file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(os_failure("write failed", errno));
    if (n == 0) return unexpected(os_failure("write failed", EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  IPU_TRY_VOID(file.close());
  return {};
}

Result<void, DynError> write_package_file(const fs::path& path, const package::Application& application) {
  return write_output_file(path, [&](package::File file) { return application.write(std::move(file)); });
}

Result<void, DynError> write_packed_input_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_output_file(path, [&](package::File file) { return write_bytes(std::move(file), bytes); });
}

Result<void, DynError> write_memory_profile_file(const fs::path& path, const package::MemoryProfile& profile) {
  IPU_TRY_VOID(write_output_file(path, [&](package::File file) { return profile.write(std::move(file)); }));
  IPU_INFO(kTarget, "wrote SigLIP allocator memory profile", {"path", path.string()}, {"tiles", profile.tiles.size()});
  return {};
}

Result<void, DynError> write_cycle_profile_file(const fs::path& path, const package::ProfileReport& report) {
  IPU_TRY_VOID(write_output_file(path, [&](package::File file) { return report.write(std::move(file)); }));
  IPU_INFO(kTarget, "wrote semantic SigLIP cycle profile", {"path", path.string()}, {"clock_hz", report.clock});
  return {};
}

std::uint64_t system_memory_bytes() noexcept {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ram = 0, swap = 0, total = 0;
  if (!checked_mul<std::uint64_t>(info.totalram, info.mem_unit, ram) ||
      !checked_mul<std::uint64_t>(info.totalswap, info.mem_unit, swap) || !checked_add(ram, swap, total))
    return std::numeric_limits<std::uint64_t>::max();
  return total;
}

Result<std::size_t, DynError> packed_input_size(std::size_t input_bytes, std::size_t constant_bytes,
                                                std::uint32_t invocations, std::uint64_t memory_bytes) {
  std::size_t repeated = 0, total = 0;
  if (!checked_mul<std::size_t>(input_bytes, invocations, repeated) ||
      !checked_add<std::size_t>(repeated, constant_bytes, total) || total > std::vector<std::uint8_t>().max_size() ||
      total > memory_bytes)
    return unexpected(cannot_hold(invocations, input_bytes, constant_bytes));
  return total;
}

Result<std::vector<std::uint8_t>, DynError> pack_input(const HostTensorSet& host, std::uint32_t invocations) {
  const std::vector<std::uint8_t>& input = host.input_bytes();
  const std::vector<std::uint8_t>& constants = host.constant_bytes();
  const std::size_t total = IPU_TRY(packed_input_size(input.size(), constants.size(), invocations));
  std::vector<std::uint8_t> packed;
  try {
    packed.reserve(total);
  } catch (const std::bad_alloc&) {
    return unexpected(cannot_hold(invocations, input.size(), constants.size()));
  }
  for (std::uint32_t i = 0; i < invocations; ++i) packed.insert(packed.end(), input.begin(), input.end());
  packed.insert(packed.end(), constants.begin(), constants.end());
  return packed;
}

}  // namespace ipu::runtime::tool
