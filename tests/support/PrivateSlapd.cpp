/*
 * Runs an LDAP server that belongs to one test. The constructor writes the configuration and
 * entries into the folder, has slapadd load them, then calls startOnce, which picks a port, spawns
 * slapd and waits until it takes a connection. A stage found to have failed leaves its reason in
 * error_, and pid_ stays -1 until the last one succeeds, so running() is the sign of success. The
 * object owns the child and the read end of its output pipe, and the destructor ends both.
 */
#include "support/PrivateSlapd.h"

#include "support/PipeReading.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

extern char** environ;

namespace qb::testing {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kStockSchemas = "/etc/ldap/schema";
constexpr const char* kModules = "/usr/lib/ldap";

bool writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  return out.good();
}

// Returns the child's pid, or -1 if it cannot be started; the caller must reap it. The dup2
// actions give the child copies on 1 and 2 that survive exec although the originals are
// close-on-exec. A negative descriptor leaves that stream as the parent has it.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  // posix_spawn takes pointers to mutable characters, so argv points into this copy, which has to
  // stay alive and unchanged until the call returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// A loopback port nobody listens on now. Another process may take it before slapd does; the
// caller then tries again.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  // The zeroed address asks for port 0, which makes the kernel choose a free one; getsockname then
  // tells which. If either call fails, the result stays 0, the caller's sign of failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect shows that the server is really listening; the connection is closed at once,
// with nothing sent.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

bool PrivateSlapd::available() {
  return ::access(kSlapd, X_OK) == 0 && ::access(kSlapadd, X_OK) == 0 &&
         ::access((std::string(kStockSchemas) + "/nis.schema").c_str(), R_OK) == 0;
}

PrivateSlapd::PrivateSlapd(const std::filesystem::path& folder, std::string_view ldif,
                           const Tls* tls) {
  if (!available()) {
    error_ = "slapd is not installed (scripts/setup installs it)";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder / "db", ec);
  const std::string schema = std::string(QUORBIS_TEST_FIXTURES) + "/ldap/quorbis-test.schema";
  std::string config;
  // The order matters, because the later schemas use definitions from the earlier ones.
  for (const char* name : {"core", "cosine", "nis"}) {
    config += "include " + std::string(kStockSchemas) + "/" + name + ".schema\n";
  }
  config += "include " + schema + "\n";
  config += "pidfile " + (folder / "slapd.pid").string() + "\n";
  config += "modulepath " + std::string(kModules) + "\nmoduleload back_mdb\n";
  if (tls != nullptr) {
    config += "TLSCertificateFile " + tls->certificateFile + "\n";
    config += "TLSCertificateKeyFile " + tls->keyFile + "\n";
  }
  // The lines above are global settings; those from here on belong to this database, so the
  // suffix, root account and directory must follow the database line.
  config += "database mdb\nsuffix \"" + std::string(kSuffix) + "\"\n";
  config +=
      "rootdn \"" + std::string(kAdminDN) + "\"\nrootpw " + std::string(kAdminPassword) + "\n";
  config += "directory " + (folder / "db").string() + "\nmaxsize 16777216\n";
  // Anonymous readers see nothing: a test that reads must bind.
  config += "access to * by dn.exact=\"" + std::string(kAdminDN) +
            "\" read by anonymous auth by * none\n";
  // The suffix entry goes first because a parent has to come before its children. The blank line
  // ends its record, so the caller's LDIF starts a new one.
  std::string entries = "dn: " + std::string(kSuffix) +
                        "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
                        "o: example\n\n";
  entries += ldif;
  if (!writeText(folder / "slapd.conf", config) || !writeText(folder / "data.ldif", entries)) {
    error_ = "cannot write the slapd configuration";
    return;
  }
  const std::string log = (folder / "slapadd.log").string();
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The load is waited for below, so the entries are in place before slapd opens the database.
  // Both output streams go to the log that the error message names.
  const pid_t adder = spawn({kSlapadd, "-q", "-f", (folder / "slapd.conf").string(), "-l",
                             (folder / "data.ldif").string()},
                            logFd, logFd);
  if (logFd >= 0) ::close(logFd);
  int status = 0;
  if (adder < 0 || ::waitpid(adder, &status, 0) != adder || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    error_ = "slapadd failed; see " + log;
    return;
  }
  // A port taken between choosing and binding makes slapd exit: choose again.
  for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
    if (startOnce(folder)) return;
  }
}

// Makes one attempt. pid_ and output_ are set only once the server takes connections; a failed
// attempt reaps its child and closes the pipe, so the next can start afresh.
bool PrivateSlapd::startOnce(const std::filesystem::path& folder) {
  port_ = freePort();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return false;
  }
  int fds[2];
  // The parent closes its write end after the spawn, so slapd's exit shows up as end of file or a
  // hangup and cuts the waits short.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // With "-d none" slapd stays in the foreground and prints "slapd starting" once it listens.
  const pid_t pid = spawn(
      {kSlapd, "-f", (folder / "slapd.conf").string(), "-h", uri(), "-d", "none"}, -1, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    error_ = "cannot start slapd";
    return false;
  }
  // Set before the output is read, so the wait for a connection gets only what is left of the ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string output = readPipeUntil(fds[0], "slapd starting", std::chrono::seconds(10));
  const bool started = output.find("slapd starting") != std::string::npos;
  // A child that has already exited is still unreaped here, so the pid cannot have passed to
  // another process. The message carries at most 2000 characters of output.
  const auto giveUp = [&](std::string why) {
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error_ = why + ": " + output.substr(0, 2000);
    return false;
  };
  if (!started) return giveUp("slapd did not start");
  // The listener is bound when slapd says it starts, but listens only a moment later: wait until
  // a connection is taken (or slapd is gone, which closes the pipe).
  bool listening = false;
  while (!listening && std::chrono::steady_clock::now() < deadline) {
    listening = accepts(port_);
    if (listening) break;
    // The poll doubles as a pause of at most 10 ms between connection attempts.
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP) != 0) break;
  }
  if (!listening) return giveUp("slapd does not accept connections");
  // Kept open for its few later messages (the shutdown's), which then fit the pipe.
  output_ = fds[0];
  pid_ = pid;
  // Drops the reason left by an earlier attempt.
  error_.clear();
  return true;
}

std::string PrivateSlapd::ldifValue(std::string_view attribute,
                                    std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = std::string(attribute) + ":: ";
  // Three bytes become four characters, with absent bytes counted as zero and shown as padding.
  // For 0x4D 0x61, n is 0x4D6100 and its six-bit groups are 19, 22, 4 and 0; the last is replaced,
  // giving "TWE=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out + "\n";
}

std::string PrivateSlapd::uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }

PrivateSlapd::~PrivateSlapd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Closed only after slapd has been reaped, so its shutdown messages still have a reader.
  if (output_ >= 0) ::close(output_);
}

}  // namespace qb::testing
