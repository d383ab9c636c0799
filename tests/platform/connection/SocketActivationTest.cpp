// Listening under a service manager: the socket it passed for the name is served instead of a new
// one, and only that one. Each case runs in a child of its own, which gets its own descriptor 3
// and its own LISTEN_* environment, as a started service does.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/connection/ServiceEndpoint.h"
#include "support/ChildProcess.h"
#include "support/TempRoot.h"

namespace qb::platform::connection {
namespace {

constexpr const char* kName = "com.example.activated";

// A listening socket of `type` bound to `path`, made descriptor 3.
bool passSocket(int type, const std::string& path) {
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    return false;
  }
  return fd == 3 || (::dup2(fd, 3) == 3 && ::close(fd) == 0);
}

TEST(SocketActivation, TheManagersSocketForTheNameIsServedAndOnlyThatOne) {
  qb::testing::TempRoot root;
  const std::string folder = root.string() + "/run/quorbis/system";
  std::filesystem::create_directories(folder);
  const std::string own = folder + "/" + kName;
  enum class Expect { Taken, OwnSocket, Refused };
  struct Case {
    const char* what;
    int type;
    std::string path;
    bool forThisProcess;
    Expect expect;
  };
  const Case cases[] = {
      {"the name's socket", SOCK_SEQPACKET, own, true, Expect::Taken},
      {"passed to another process", SOCK_SEQPACKET, own, false, Expect::OwnSocket},
      {"bound to another name", SOCK_SEQPACKET, folder + "/com.example.other", true,
       Expect::Refused},
      {"a stream socket", SOCK_STREAM, own, true, Expect::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failure = qb::testing::runInChild([&]() -> std::string {
      ::unlink(own.c_str());  // what an earlier case left
      if (!passSocket(c.type, c.path)) return "cannot make the passed socket";
      const std::string pid = std::to_string(c.forThisProcess ? ::getpid() : ::getppid());
      ::setenv("LISTEN_PID", pid.c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      auto listening = listenOn(kName, ServiceNamespace::systemNamespace());
      if (c.expect == Expect::Refused) {
        if (listening) return "listened although the manager's socket is not the name's";
        if (listening.error() != std::errc::address_not_available) {
          return "refused with " + listening.error().message();
        }
        // Nothing of its own was put in the manager's place.
        struct stat st;
        if (c.path != own && ::lstat(own.c_str(), &st) == 0) return "made a socket of its own";
        return "";
      }
      if (!listening) return "cannot listen: " + listening.error().message();
      const bool taken = listening->listener.get() == 3;
      if (taken != (c.expect == Expect::Taken) || listening->activated != taken) {
        return taken ? "took a socket meant for another process" : "did not take the socket";
      }
      if (listening->path != own) return "path " + listening->path;
      if (::getenv("LISTEN_FDS") != nullptr || ::getenv("LISTEN_PID") != nullptr) {
        return "the environment still hands the socket on";
      }
      if ((::fcntl(listening->listener.get(), F_GETFD) & FD_CLOEXEC) == 0) {
        return "the socket would pass to programs this one starts";
      }
      auto connected = connectToService(kName, LookupForm::Ordinary);
      if (!connected) return "cannot connect: " + connected.error().message();
      if (!acceptConnection(listening->listener.get())) return "nothing to accept";
      return "";
    });
    EXPECT_EQ(failure, "");
  }
}

// A service's listener leaves the manager's socket file in place when it ends, so the manager
// still takes the next connection; its own socket it removes.
TEST(SocketActivation, AServiceLeavesTheManagersSocketFileWhenItEnds) {
  qb::testing::TempRoot root;
  const std::string folder = root.string() + "/run/quorbis/system";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + kName;
  for (const bool activated : {true, false}) {
    SCOPED_TRACE(activated ? "passed by the manager" : "its own");
    const std::string failure = qb::testing::runInChild([&]() -> std::string {
      if (activated) {
        if (!passSocket(SOCK_SEQPACKET, path)) return "cannot make the passed socket";
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
      }
      ::setenv("QUORBIS_SERVICE_NAMESPACE", "system", 1);
      std::optional<JXError> error;
      auto listener = plugins::ServiceListener::listenerForService(kName, &error);
      if (!listener) return "cannot listen";
      listener->invalidate();
      struct stat st;
      const bool there = ::lstat(path.c_str(), &st) == 0;
      if (there != activated) return there ? "its own socket stayed" : "the socket file went";
      return "";
    });
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace qb::platform::connection
