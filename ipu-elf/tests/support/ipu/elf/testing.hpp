// Test helpers shared by the toolchain tests of ipu-elf and the
// kernel-compilation tests of ipu-runtime: temporary folders, files and
// scripts, child processes, and an SDK folder whose tools record every run
// before handing over to the stand-in SDK's tools.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace ipu::elf::test {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ipu-elf-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An executable shell script (test fakes of the SDK tools).
inline void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts a program with arguments and extra environment variables, and
// collects its output.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
      env.push_back(e);
    }
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessResult wait() {
    ProcessResult r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    ::waitpid(pid_, &r.status, 0);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return ChildProcess(argv, env).wait();
}

inline int exit_code(const ProcessResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// An SDK folder (bin/popc, bin/pop-objdump) of recording wrappers: each run
// appends "<tool> <arguments>" to a log, runs the optional extra shell lines,
// then runs the real tool of `real_sdk`.
class RecordingSdk {
 public:
  RecordingSdk(fs::path root, fs::path real_sdk) : root_(std::move(root)), real_(std::move(real_sdk)) {
    use_popc();
    use_objdump();
  }
  const fs::path& root() const { return root_; }

  void use_popc(const std::string& before = "") { wrap("popc", before); }
  void use_objdump(const std::string& before = "") { wrap("pop-objdump", before); }

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
  fs::path log() const { return root_ / "runs.log"; }
  void wrap(const std::string& tool, const std::string& before) {
    write_script(root_ / "bin" / tool, "echo \"" + tool + " $*\" >> " + quoted(log()) + "\n" + before + "exec " +
                                           quoted(real_ / "bin" / tool) + " \"$@\"\n");
  }

  fs::path root_;
  fs::path real_;
};

}  // namespace ipu::elf::test
