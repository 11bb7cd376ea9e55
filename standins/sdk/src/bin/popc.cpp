// Stand-in for the SDK's device compiler "popc". It accepts the command line
// the toolchain front end uses (--target ipu21, -O0..-O3, -DNAME[=VALUE], one
// .S or .cpp source, -o OUTPUT), runs its own small preprocessor and
// assembler over the source and writes a graph program holding the metadata
// JSON and a relocatable Colossus ELF object. It does not compile C++: a
// codelet source is assembly with `.codelet` entries, and every kernel body
// is a placeholder the simulated device runs as a native model. Standard
// output stays silent; diagnostics go to standard error. Exit 0 on success,
// 1 for a faulty source or an I/O failure, 2 for a command line it rejects.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin/sdk/compiler.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto request = standin::sdk::parse_compile_request(arguments);
  if (!request) {
    std::fprintf(stderr, "popc: %s\n%s\n", request.error().c_str(), standin::sdk::kPopcUsage.data());
    return 2;
  }
  std::ifstream in(request->source, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "popc: error: cannot read %s: %s\n", request->source.c_str(), std::strerror(errno));
    return 1;
  }
  auto program = standin::sdk::compile_graph_program(*request, text.str());
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    return 1;
  }
  const int fd = ::open(request->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "popc: error: cannot write %s: %s\n", request->output.c_str(), std::strerror(errno));
    return 1;
  }
  std::size_t written = 0;
  while (written < program->size()) {
    const ssize_t n = ::write(fd, program->data() + written, program->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "popc: error: cannot write %s: %s\n", request->output.c_str(), std::strerror(errno));
      ::close(fd);
      return 1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::fprintf(stderr, "popc: error: cannot write %s: %s\n", request->output.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
