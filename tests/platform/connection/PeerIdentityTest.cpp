/*
 * Checks which entitlements a connected peer gets from a registry of plist files, each naming a
 * program and what it is granted. identifyPeer takes the peer's identity from the socket, and
 * entitlementsOfPeer then looks up the program that peer is running. The peer is either the test
 * process itself, over a socketpair, or a forked child with a connection of its own. The registry
 * lies in a temporary file-system root, and the tests are skipped unless they run as root, because
 * it must belong to root.
 */
#include "platform/connection/PeerIdentity.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::platform::connection {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;

// The resolved path of the test binary, to be registered when the test process, or a child forked
// without exec, is the peer.
std::string selfExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// A file-system root of its own, holding the entitlement registry, for one test.
class EntitlementRegistry : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the registry must be root's own";
    }
    resetRegistry();
  }

  // An empty registry folder, each folder on its way root's own and closed to others.
  void resetRegistry() {
    fs::remove_all(entitlementRegistryFolder());
    fs::create_directories(entitlementRegistryFolder());
    // Walks up from the registry folder and stops below the temporary root, so the folder must lie
    // under root_ or the loop would not end. Owner and mode are set explicitly because a case may
    // have changed them and the umask affects newly created folders.
    for (fs::path p = entitlementRegistryFolder(); p != root_.path(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
  }

  fs::path entry(const std::string& name) const {
    return fs::path(entitlementRegistryFolder()) / name;
  }

  void registerProgram(const std::string& name, const std::string& program,
                       plist::Dictionary granted) {
    plist::Dictionary document;
    document.set("Program", program);
    document.set("Entitlements", std::move(granted));
    auto xml = plist::writeXml(plist::Value(std::move(document)));
    ASSERT_TRUE(xml.has_value());
    // The mode is set right after writing, so the umask does not decide whether the entry is
    // acceptable.
    qb::testing::writeFile(entry(name), std::string(xml->begin(), xml->end()));
    ::chmod(entry(name).c_str(), 0644);
  }

  // Used for registering and as the expected result, so both sides compare the same dictionary.
  static plist::Dictionary hostGrant() {
    plist::Dictionary granted;
    granted.set("com.example.host", true);
    return granted;
  }

  // As a member it exists before SetUp runs, so the remove_all in resetRegistry works inside the
  // temporary root.
  qb::testing::TempRoot root_;
};

// A connected pair whose far end belongs to a child process that runs `program` (or just waits),
// so that the child's credentials and executable are the peer's.
struct ChildPeer {
  // -1 means there is no child to stop. The check in stop() must keep it from kill, where a pid of
  // -1 addresses every process the caller may signal.
  pid_t pid = -1;
  UniqueFd connection;
  ~ChildPeer() { stop(); }
  // Kills and then reaps, so that not even a zombie keeps the pid once this returns. Clearing the
  // pid makes a second call, such as the one from the destructor, do nothing.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Listens, forks a child that connects, and accepts that connection. The child then exits at once,
// runs the program or just waits. It leaves through _exit, so the exit handlers it inherited from
// the test process do not run.
void startChildPeer(ChildPeer& peer, const TempDir& dir, const std::string& program,
                    bool exitAtOnce) {
  const std::string path = (dir.path() / "s").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening starts before the fork, so the child can connect no matter which process runs first.
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  peer.pid = ::fork();
  if (peer.pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // kept across exec: the peer's end
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(2);
    }
    // The connection is already queued at this point, so the parent can still accept it after the
    // child is gone.
    if (exitAtOnce) {
      ::_exit(0);
    }
    if (!program.empty()) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    }
    ::pause();
    ::_exit(0);
  }
  peer.connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (exitAtOnce) {
    ::waitpid(peer.pid, nullptr, 0);
    // The child has been reaped, so its pid may be given to another process; clearing it keeps
    // stop() from signalling that one.
    peer.pid = -1;
  } else if (!program.empty()) {
    // Wait until the child runs the program, not our own image any more.
    for (int i = 0; i < 500; ++i) {
      std::error_code ignored;
      // Until exec takes effect the link still names the test binary. The loop polls up to 500
      // times with pauses of 2000 microseconds, about one second, and the error code keeps a
      // failed read from throwing.
      if (fs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ignored) == program) {
        break;
      }
      ::usleep(2000);
    }
  }
}

TEST_F(EntitlementRegistry, GrantsTheEntitlementsOfTheVeryProgramThePeerRuns) {
  registerProgram("self.plist", selfExecutable(), hostGrant());
  int fds[2];
  // This process creates both ends, so the peer it identifies is itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  PeerIdentity peer = identifyPeer(a.get());
  ASSERT_EQ(peer.error, 0);
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_TRUE(peerIsRunning(peer));
  EXPECT_EQ(entitlementsOfPeer(peer), hostGrant());
}

TEST_F(EntitlementRegistry, GrantsNothingOnAnyDoubt) {
  struct Case {
    const char* name;
    std::function<void(EntitlementRegistry&)> arrange;
  };
  const std::string self = selfExecutable();
  // Apart from the unregistered program and the malformed entry, the cases start from a
  // registration that would be granted and then spoil one thing about its owner, mode or kind of
  // file. That one thing has to be enough to lose every entitlement.
  const Case cases[] = {
      {"NotRegistered",
       [](EntitlementRegistry& r) { r.registerProgram("other.plist", "/bin/true", hostGrant()); }},
      {"EntryWritableByOthers",
       [&](EntitlementRegistry& r) {
         r.registerProgram("self.plist", self, hostGrant());
         ::chmod(r.entry("self.plist").c_str(), 0646);
       }},
      {"EntryWritableByItsGroup",
       [&](EntitlementRegistry& r) {
         r.registerProgram("self.plist", self, hostGrant());
         ::chmod(r.entry("self.plist").c_str(), 0664);
         // Hands the entry to a group other than root's, so the group's write permission opens it
         // to others.
         ASSERT_EQ(::chown(r.entry("self.plist").c_str(), 0, 100), 0);
       }},
      {"EntryNotRootsOwn",
       [&](EntitlementRegistry& r) {
         r.registerProgram("self.plist", self, hostGrant());
         ASSERT_EQ(::chown(r.entry("self.plist").c_str(), 65534, 0), 0);
       }},
      {"EntryIsALink",
       [&](EntitlementRegistry& r) {
         r.registerProgram("real.txt", self, hostGrant());
         // The target is a well-formed entry in the same folder, so the link itself is the reason
         // for refusal.
         fs::create_symlink(r.entry("real.txt"), r.entry("self.plist"));
       }},
      {"FolderOpenToOthers",
       [&](EntitlementRegistry& r) {
         r.registerProgram("self.plist", self, hostGrant());
         ::chmod(entitlementRegistryFolder().c_str(), 0777);
       }},
      {"ParentFolderNotRootsOwn",
       [&](EntitlementRegistry& r) {
         r.registerProgram("self.plist", self, hostGrant());
         // The registry folder stays in order here; the check has to cover the folders above it
         // too.
         ASSERT_EQ(::chown(fs::path(entitlementRegistryFolder()).parent_path().c_str(), 65534, 0),
                   0);
       }},
      {"EntryNotADictionary",
       [&](EntitlementRegistry& r) {
         // A property list in the old text style, but with an array at the top instead of a
         // dictionary.
         qb::testing::writeFile(r.entry("self.plist"), "(1, 2)");
         ::chmod(r.entry("self.plist").c_str(), 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the owners, modes and files of the previous case, which would otherwise cause the
    // refusal in this one.
    resetRegistry();
    c.arrange(*this);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    PeerIdentity peer = identifyPeer(a.get());
    ASSERT_EQ(peer.error, 0);
    EXPECT_TRUE(entitlementsOfPeer(peer).empty());
  }
}

TEST_F(EntitlementRegistry, AProgramOthersMayRewriteVouchesForNothing) {
  TempDir programs;
  ::chmod(programs.path().c_str(), 0755);
  const std::string program = (programs.path() / "sleeper").string();
  // A copy, so the test can change the mode of the program without touching the system's own.
  fs::copy_file("/bin/sleep", program);
  registerProgram("sleeper.plist", program, hostGrant());
  // 0757 differs from 0755 only in write permission for others. The registration stays the same,
  // so the mode alone decides between the grant and nothing.
  for (mode_t mode : {mode_t{0755}, mode_t{0757}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(program.c_str(), mode), 0);
    // A fresh folder for each round, since bind fails when the socket's path already exists.
    TempDir sockets;
    ChildPeer child;
    startChildPeer(child, sockets, program, false);
    PeerIdentity peer = identifyPeer(child.connection.get());
    ASSERT_EQ(peer.error, 0);
    EXPECT_EQ(peer.pid, child.pid);
    EXPECT_EQ(entitlementsOfPeer(peer).empty(), mode == 0757);
  }
}

TEST_F(EntitlementRegistry, APeerThatExitedHoldsNothing) {
  registerProgram("self.plist", selfExecutable(), hostGrant());
  {
    // Gone before we looked: it cannot be pinned.
    TempDir sockets;
    ChildPeer child;
    // The child has exited and been reaped when this returns, so the pid in the socket's
    // credentials belongs to no running peer.
    startChildPeer(child, sockets, "", true);
    PeerIdentity peer = identifyPeer(child.connection.get());
    EXPECT_NE(peer.error, 0);
    EXPECT_TRUE(entitlementsOfPeer(peer).empty());
  }
  {
    // Gone after it was pinned: its pid names nobody we know any more.
    TempDir sockets;
    ChildPeer child;
    startChildPeer(child, sockets, "", false);
    PeerIdentity peer = identifyPeer(child.connection.get());
    ASSERT_EQ(peer.error, 0);
    // Forked without exec, the child still runs the registered test binary, so it holds the grant
    // for now. This shows that the empty result below comes from its end.
    EXPECT_EQ(entitlementsOfPeer(peer), hostGrant());
    child.stop();
    EXPECT_FALSE(peerIsRunning(peer));
    // The identity was taken while the child lived, so the lookup has to check again that the peer
    // still runs and not rely on what it learned earlier.
    EXPECT_TRUE(entitlementsOfPeer(peer).empty());
  }
}

}  // namespace
}  // namespace qb::platform::connection
