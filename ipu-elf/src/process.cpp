// Running one SDK tool: started from its exact path with an argument vector
// (no shell, no PATH search) and waited for.
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "ipu/elf/toolchain.hpp"

extern char** environ;

namespace ipu::elf {
namespace {

// Describes a wait status as an exit code, as a terminating signal with its abbreviation when the
// C library has one, or else as the raw status. Example: "signal: 11 (SIGSEGV) (core dumped)".
std::string render_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(signal);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                                               : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

// Owns a posix_spawn file-actions object so that it is destroyed on every return path of run;
// copying is disabled so that it is destroyed only once.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<void, ElfError> run(const ToolCommand& command, std::string_view label) {
  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  // argv[0] is the program path itself; the argument list ends with a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  FileActions actions;
  // A negative standard_output, or one already equal to STDOUT_FILENO, leaves the child's output
  // as inherited.
  if (command.standard_output >= 0 && command.standard_output != STDOUT_FILENO) {
    // The posix_spawn functions return an error number rather than setting errno, so rc is what
    // gets reported.
    if (const int rc = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, STDOUT_FILENO)) {
      return unexpected(ElfError::io_errno(program, rc));
    }
  }
  pid_t pid = 0;
  // The child inherits this process's environment; posix_spawn, unlike posix_spawnp, uses the path
  // exactly as given.
  if (const int rc = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ)) {
    return unexpected(ElfError::io_errno(program, rc));
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure becomes an I/O error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(ElfError::io_errno(program, errno));
  }
  // Only a normal exit with status 0 succeeds; a nonzero exit or a signal becomes a Tool error
  // that names label.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return unexpected(ElfError::tool(fmt::format("{} exited with {}", label, render_status(status))));
}

}  // namespace ipu::elf
