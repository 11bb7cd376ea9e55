// Runs the reference generator, a Python program on numpy written from the
// public definition of the SigLIP vision model, as a child process: the
// expected outputs must come from an implementation apart from the compiler's
// own, so that the two can disagree.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "ipu/models/siglip_generator.hpp"

extern char** environ;

namespace ipu::models {

std::filesystem::path reference_generator_script() { return VANTOR_SIGLIP_REFERENCE_SCRIPT; }

Result<void, DynError> write_reference_outputs(const std::filesystem::path& model_folder,
                                               const std::filesystem::path& archive,
                                               const std::filesystem::path& statistics) {
  const std::string python = VANTOR_PYTHON3;
  const std::string script = reference_generator_script().string();
  std::vector<std::string> words = {python,   script, "--model", model_folder.string(), "--pixels", archive.string(),
                                    "--output", archive.string()};
  if (!statistics.empty()) {
    words.push_back("--stats");
    words.push_back(statistics.string());
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    return unexpected(DynError::format("cannot run the reference generator {} {}: {}", python, script,
                                       std::error_code(error, std::generic_category()).message()));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return unexpected(DynError::format("cannot wait for the reference generator {}: {}", script,
                                         std::error_code(errno, std::generic_category()).message()));
    }
  }
  if (WIFSIGNALED(status)) {
    return unexpected(DynError::format("reference generator {} ended by signal {}", script, WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return unexpected(
        DynError::format("reference generator {} failed with exit status {} on {}", script, WEXITSTATUS(status),
                         model_folder.string()));
  }
  return {};
}

}  // namespace ipu::models
