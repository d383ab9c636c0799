// Runs a command-line program as built, the way a user would: arguments, an environment with
// English messages and without the machine's QUORBIS_ROOT, optional standard input, optionally as
// another user; collects its exit status and both outputs.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace qb::testing {

struct ProgramOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::vector<std::string> extraEnvironment;  ///< "NAME=value"
  std::optional<std::string> input;           ///< standard input (else /dev/null)
  std::optional<uid_t> uid;                   ///< run as this user (its gid the same, no groups)
};

inline std::vector<std::string> programEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("QUORBIS_ROOT=") && !text.starts_with("LC_ALL=")) env.emplace_back(text);
  }
  env.emplace_back("LC_ALL=C");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline ProgramOutcome runProgram(const std::string& program, std::vector<std::string> args,
                                 const ProgramOptions& options = {}) {
  TempDir io;
  const std::string in = (io / "in").string();
  const std::string out = (io / "out").string();
  const std::string err = (io / "err").string();
  if (options.input) writeFile(in, *options.input);

  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = programEnvironment(options.extraEnvironment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int input = ::open(options.input ? in.c_str() : "/dev/null", O_RDONLY);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (input < 0 || output < 0 || error < 0) std::_Exit(126);
    // Opened before the user changes, so the files need not be the other user's to write.
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(error, 2);
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
          ::setuid(*options.uid) != 0) {
        std::_Exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    std::_Exit(127);
  }
  ProgramOutcome run;
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  const std::vector<std::uint8_t> o = readFile(out);
  const std::vector<std::uint8_t> e = readFile(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  return run;
}

}  // namespace qb::testing
