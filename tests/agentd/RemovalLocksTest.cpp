// The agent holds the locks of stored profiles against an ordinary user's own client: a client
// that speaks the wire format itself (no library), run as "nobody" against an agent served in this
// process, so that the policy service is the scripted one. Deleting or replacing a locked record
// needs its removal password or the administrator right of the calling process; a wrong password
// costs a second; the super-user is trusted.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentdHarness.h"
#include "agent/AgentProtocol.h"
#include "agentd/RemovalLocks.h"
#include "agentd/Server.h"
#include "agentd/ServerIdentity.h"
#include "agentd/ServerRoutines.h"
#include "agentd/Store.h"
#include "agentd/StoreCommands.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"
#include "platform/registry/ServiceRegistry.h"
#include "support/ScriptedAuthorization.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing;  // NOLINT: the harness
using Answer = qb::platform::PolicyAnswer;

// ----- a client of the wire format, written from the protocol's description alone

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Lowest byte first, whatever the byte order of the host: 18022 is 0x4666 and goes out as 66 46
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
std::uint32_t getU32(const std::uint8_t* p) {
  // Each byte is widened before the shift. Left as an int, a top byte of 0x80 or more shifted by
  // 24 would no longer fit the signed type. The caller has to make sure that four bytes are there.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Holds one connection for its whole life and builds its packets by hand, so the agent is tested
// against the protocol and not against the library's own checks. It owns the descriptor and is
// handed to the tests by reference.
class RawClient {
 public:
  explicit RawClient(const std::string& socketPath) {
    // A sequenced-packet socket keeps message borders, so one send is one request and one recv one
    // whole reply, with no length framing around them.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field; since the structure was zeroed, the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      // -1 marks a client without a connection: connected() reports it and the destructor then has
      // nothing to close.
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // One store command (routine 18022, request buffer inline): the agent's status, or a value
  // below -1000 when the exchange itself failed.
  std::int32_t storeCommand(std::int32_t command, const Dictionary& request) {
    // The failures of the exchange have numbers of their own, -1001 for encoding up to -1005 for a
    // short buffer reply, so a test can tell a broken conversation from a refusal by the agent.
    plist::WriteResult encoded = plist::writeBinary(Value(request));
    if (!encoded) return -1001;
    const std::vector<std::uint8_t>& buffer = *encoded;
    // Header, one descriptor, then the body: data representation, command, buffer length,
    // selector.
    constexpr std::uint32_t kSize = 24 + 4 + 16 + 8 + 4 + 4 + 4;
    // The fixed part is 64 bytes: six header words (24), the descriptor count (4), the descriptor
    // (16), the data representation (8), then command, length and selector (4 each). A field added
    // below must be counted in kSize as well, since that number also tells the agent where the
    // buffer starts.
    std::vector<std::uint8_t> packet;
    putU32(packet, agent::kRoutinePersistentStoreCmd);
    putU32(packet, kSize);
    putU32(packet, 0x80000000u);  // carries buffers
    putU32(packet, 1);            // destination
    putU32(packet, 7);            // reply endpoint
    putU32(packet, 0);
    putU32(packet, 1);              // one descriptor
    putU64(packet, kSize);          // placed inline, right after the message
    putU32(packet, 0x1000101u);     // out-of-line bytes, virtual copy, inline
    // The buffer's size is sent twice, here in the descriptor and again in the body, and both have
    // to agree with the bytes appended at the end.
    putU32(packet, static_cast<std::uint32_t>(buffer.size()));
    packet.insert(packet.end(), {'Q', 'B', 1, 0, 1, 0, 0, 0});  // data representation
    putU32(packet, static_cast<std::uint32_t>(command));
    putU32(packet, static_cast<std::uint32_t>(buffer.size()));
    putU32(packet, 0);  // the configuration-profile store
    packet.insert(packet.end(), buffer.begin(), buffer.end());
    // MSG_NOSIGNAL turns a closed connection into an error result; otherwise SIGPIPE would end the
    // process without a message.
    if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      return -1002;
    }
    // Generous on purpose: whatever part of a packet does not fit is dropped by recv, not kept for
    // the next call.
    std::vector<std::uint8_t> reply(256 * 1024);
    const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
    // 36 bytes is the smallest reply that can be read, with its return code at offset 32.
    if (n < 36) return -1003;
    // A reply carries the number of its request plus 100, here 18122.
    if (getU32(reply.data()) != agent::kRoutinePersistentStoreCmd + 100) return -1004;
    // The error form carries only a return code; the buffer form the status after the length.
    if (n == 36) return static_cast<std::int32_t>(getU32(reply.data() + 32));
    // The status sits at offset 56 and is four bytes long, so fewer than 60 bytes cannot hold it.
    if (n < 60) return -1005;
    return static_cast<std::int32_t>(getU32(reply.data() + 56));
  }

 private:
  int fd_ = -1;
};

// ----- documents

Dictionary lockedByPassword(std::string_view identifier, std::string_view uuid,
                            std::string_view password) {
  // The lock is an additional payload inside the profile, not a flag on it. makeProfile has to
  // supply a PayloadContent array, as the result is used without a check.
  Dictionary profile = makeProfile(identifier, uuid);
  Array payloads = *profile.getArray("PayloadContent");
  payloads.emplace_back(Dictionary{{"PayloadType", "com.zorvane.profileRemovalPassword"},
                                   {"PayloadUUID", std::string(uuid) + "-password"},
                                   {"PayloadIdentifier", std::string(identifier) + ".password"},
                                   {"RemovalPassword", std::string(password)}});
  profile.set("PayloadContent", std::move(payloads));
  return profile;
}

Dictionary removalDisallowed(std::string_view identifier, std::string_view uuid) {
  Dictionary profile = makeProfile(identifier, uuid);
  // This lock has no password that could open it, so only the administrator right or the
  // super-user gets past it.
  profile.set("PayloadRemovalDisallowed", true);
  return profile;
}

Dictionary deletion(std::string_view identifier, std::string_view uuid,
                    std::optional<std::string_view> password = std::nullopt) {
  Dictionary request{{"profilesarray", Array{Dictionary{{"PayloadIdentifier", std::string(identifier)},
                                                        {"PayloadUUID", std::string(uuid)}}}}};
  // The key is left out altogether when no password is given, so "none sent" and "an empty one
  // sent" remain two different requests.
  if (password) request.set("removalpassword", std::string(*password));
  return request;
}

// Locked and password are separate answers: a disallowed removal is locked without having a
// password, so the lack of a password must not be read as "not locked".
TEST(DocumentLockTest, ReadsTheLocksAsTheLibraryDoes) {
  const struct {
    const char* what;
    Dictionary profile;
    bool locked;
    std::optional<std::string> password;
  } cases[] = {
      {"no lock", makeProfile("a", "A"), false, std::nullopt},
      {"removal password", lockedByPassword("b", "B", "pw"), true, "pw"},
      {"an empty password locks nothing", lockedByPassword("c", "C", ""), false, std::nullopt},
      {"removal disallowed", removalDisallowed("d", "D"), true, std::nullopt},
      {"not a profile", Dictionary{{"x", 1}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DocumentLock lock = lockOf(c.profile);
    EXPECT_EQ(lock.locked, c.locked);
    EXPECT_EQ(lock.password, c.password);
  }
}

// An agent served in this process on a temporary root, with the scripted policy service.
class AgentLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp here, but TearDown still runs, which is why it asks whether a server
    // exists.
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
    // Has to come before the stores are opened and the service name is turned into a socket path,
    // so that both end up under the temporary root.
    useRoot(root_.path());
    std::filesystem::create_directories(root_.storeFolder());
    ::chmod(root_.storeFolder().c_str(), 0700);
    auto opened = Stores::open(root_.storeFolder().string(), StoreOptions{false});
    ASSERT_TRUE(opened.has_value());
    stores_ = std::move(*opened);
    // Each object refers to the one before it: the context to the stores, the routine table to the
    // context, the server to the table. They are created in this order, and as members they are
    // destroyed in the reverse one.
    context_ = std::make_unique<AgentContext>(AgentContext{*stores_});
    routines_ = std::make_unique<RoutineTable>(makeRoutineTable(*context_));
    platform::registry::ListenResult listening =
        platform::registry::listenOn(agent::kAgentServiceName);
    ASSERT_TRUE(listening.listener.valid()) << listening.error;
    listener_ = std::move(listening.listener);
    socketPath_ = listening.path;
    server_ = std::make_unique<Server>(*routines_);
    // The thread borrows the listener's descriptor, so listener_ has to stay open until the thread
    // has been joined.
    serving_ = std::thread([this] { server_->run(listener_.get()); });

    // The GUID under which nobody's records are filed; a raw insertion has to name the same one in
    // its "userguid".
    const std::optional<std::string> guid = userGuidForUid(kNobody);
    ASSERT_TRUE(guid.has_value()) << "no account for nobody";
    nobodyGuid_ = *guid;
  }

  void TearDown() override {
    if (server_) {
      // Stop first, then join: run() does not return before it is told to, and destroying a thread
      // that has not been joined would end the whole process.
      server_->requestStop();
      serving_.join();
    }
    // Takes back the root set in SetUp, so later tests in this process do not inherit a deleted
    // folder.
    useRoot("/");
  }

  void file(const Dictionary& profile) {
    // Goes straight to the store and past the agent's routines, so a locked record can be set up
    // without meeting any lock. It names no installer either.
    ASSERT_TRUE(stores_->profiles().insert(profile, "nobody", nobodyGuid_).has_value());
  }

  std::vector<std::string> storedUUIDs() {
    std::vector<std::string> uuids;
    auto records = stores_->profiles().allRecords(true);
    if (records) {
      for (const StoredRecord& record : *records) {
        // The order of the store is kept, and the expectations rely on it: a record inserted later
        // comes after the older ones.
        uuids.push_back(*record.profile.getString("PayloadUUID"));
      }
    }
    return uuids;
  }

  // Runs `body` with a raw client as nobody; "" when all went as expected.
  std::string asNobody(const std::function<std::string(RawClient&)>& body) {
    const std::string path = socketPath_;
    // Failures travel back as text, because an expectation that fails in the child process would
    // not be counted in the parent.
    return inChild(
        [&]() -> std::string {
          // Connects inside the child, after the change of user, so the agent sees nobody's uid
          // and the child's pid as its peer.
          RawClient client(path);
          if (!client.connected()) return "cannot connect";
          return body(client);
        },
        kNobody);
  }

  TempRoot root_;
  std::unique_ptr<Stores> stores_;
  std::unique_ptr<AgentContext> context_;
  std::unique_ptr<RoutineTable> routines_;
  platform::UniqueFd listener_;
  std::string socketPath_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string nobodyGuid_;
  // Declared before the override that refers to it, so it is constructed first and destroyed last.
  qb::testing::ScriptedAuthorizationBackend policy_;
  qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scopedPolicy_{policy_};
};

// Command 4 deletes and command 7 inserts. The requests run in one child on one connection, and a
// refusal must neither change the store nor end the conversation.
TEST_F(AgentLocksTest, ALockedRecordGoesOnlyWithItsPasswordAndAWrongOneCostsASecond) {
  file(lockedByPassword("org.example.pw", "PW1", "open sesame"));
  file(removalDisallowed("org.example.fixed", "FX1"));
  file(makeProfile("org.example.free", "FR1"));

  const std::string guid = nobodyGuid_;
  const std::string failure = asNobody([&guid](RawClient& client) -> std::string {
    std::string problems;
    // Collects deviations instead of stopping at the first, so one run shows each request that
    // went wrong.
    auto expect = [&](const char* what, std::int32_t got, std::int32_t wanted) {
      if (got != wanted) {
        problems += std::string(what) + ": " + std::to_string(got) + "; ";
      }
    };
    expect("password-locked, no password", client.storeCommand(4, deletion("org.example.pw", "PW1")),
           kStatusNotPermitted);
    // The clock is read just before the wrong password is sent, so the earlier refusal without a
    // password is not part of the measured time. A steady clock is not moved by changes to the
    // system time.
    const auto before = std::chrono::steady_clock::now();
    expect("password-locked, wrong password",
           client.storeCommand(4, deletion("org.example.pw", "PW1", "open sesame!")),
           kStatusNotPermitted);
    // A lower bound on a delay the agent imposes itself.
    if (std::chrono::steady_clock::now() - before < kWrongPasswordDelay) {
      problems += "a wrong password was answered within a second; ";
    }
    expect("removal disallowed", client.storeCommand(4, deletion("org.example.fixed", "FX1")),
           kStatusNotPermitted);
    // The password is the one that opens the other record. Here there is nothing to compare it
    // with, so it must not help.
    expect("removal disallowed, any password",
           client.storeCommand(4, deletion("org.example.fixed", "FX1", "open sesame")),
           kStatusNotPermitted);
    // Inserting a revision of a locked profile replaces it: the same rule.
    expect("replacing without the password",
           client.storeCommand(7, {{"profile", makeProfile("org.example.pw", "PW2")},
                                   {"userguid", guid}}),
           kStatusNotPermitted);
    // The new revision has no lock of its own; what counts is the stored FX1 under the same
    // identifier. Otherwise a lock could be shed by inserting an unlocked copy.
    expect("replacing a disallowed one",
           client.storeCommand(7, {{"profile", makeProfile("org.example.fixed", "FX2")},
                                   {"userguid", guid}}),
           kStatusNotPermitted);
    expect("an unlocked record", client.storeCommand(4, deletion("org.example.free", "FR1")), 0);
    // The password is a number instead of a string. The array is empty, so nothing would be
    // deleted anyway; the request has to fail on its form alone.
    expect("a request that breaks the password's kind",
           client.storeCommand(4, Dictionary{{"profilesarray", Array{}}, {"removalpassword", 7}}),
           kStatusBadRequest);
    return problems;
  });
  EXPECT_EQ(failure, "");
  // FR1 is gone, and neither PW2 nor FX2 got in: the refused insertions left no trace.
  EXPECT_EQ(storedUUIDs(), (std::vector<std::string>{"PW1", "FX1"}));
  EXPECT_EQ(policy_.prompts(), 0) << "the agent never asks for a dialog of its own";

  // With the password, both the replacement and the deletion go.
  EXPECT_EQ(asNobody([&guid](RawClient& client) -> std::string {
              if (client.storeCommand(7, {{"profile", makeProfile("org.example.pw", "PW2")},
                                          {"userguid", guid},
                                          {"removalpassword", "open sesame"}}) != 0) {
                return "replacing with the password refused";
              }
              // PW2 carries no password, but the deletion names PW1 and brings the password that
              // belongs to it.
              if (client.storeCommand(4, deletion("org.example.pw", "PW1", "open sesame")) != 0) {
                return "deleting with the password refused";
              }
              return "";
            }),
            "");
  // PW2 has the same identifier as the deleted PW1 and yet remains, so a deletion goes by the UUID
  // as well.
  EXPECT_EQ(storedUUIDs(), (std::vector<std::string>{"FX1", "PW2"}));
}

TEST_F(AgentLocksTest, TheAdministratorRightIsAskedForThePeerProcessItself) {
  file(removalDisallowed("org.example.fixed", "FX1"));
  file(lockedByPassword("org.example.pw", "PW1", "pw"));

  // Refused by the policy: the record stays, whatever the request claims about itself.
  policy_.setFallback(Answer::Denied);
  EXPECT_EQ(asNobody([](RawClient& client) -> std::string {
              Dictionary request = deletion("org.example.fixed", "FX1");
              // Two claims that the client makes about itself, a flag and 32 bytes posing as an
              // authorization. The agent must ask the policy about the process and not believe the
              // request.
              request.set("authorized", true);
              request.set("authorization", plist::Data(std::vector<std::uint8_t>(32, 0xff)));
              const std::int32_t status = client.storeCommand(4, request);
              return status == kStatusNotPermitted ? "" : "status " + std::to_string(status);
            }),
            "");
  EXPECT_EQ(storedUUIDs(), (std::vector<std::string>{"FX1", "PW1"}));
  // Fatal on purpose, because the lines below index the first subject.
  ASSERT_EQ(policy_.checks(), 1);
  const std::vector<platform::AuthorizationSubject> subjects = policy_.subjects();
  // The subject has to be the connected child: nobody's uid, and a pid other than this process,
  // which also hosts the agent. The start time goes along because a pid can be reused and only the
  // pair names one process.
  EXPECT_EQ(subjects[0].effectiveUid, kNobody);
  EXPECT_GT(subjects[0].pid, 0);
  EXPECT_NE(subjects[0].pid, ::getpid());
  EXPECT_NE(subjects[0].startTime, 0u);
  EXPECT_EQ(policy_.rightsAsked(), std::vector<std::string>{"system.privilege.admin"});

  // Granted: the right overrides the flag and a missing password alike.
  policy_.setFallback(Answer::Granted);
  // The same deletions without any password. The first gets past the flag and the second past a
  // password that was never sent, both on the strength of the policy's answer.
  EXPECT_EQ(asNobody([](RawClient& client) -> std::string {
              if (client.storeCommand(4, deletion("org.example.fixed", "FX1")) != 0) {
                return "removal disallowed, administrator: refused";
              }
              if (client.storeCommand(4, deletion("org.example.pw", "PW1")) != 0) {
                return "password-locked, administrator: refused";
              }
              return "";
            }),
            "");
  EXPECT_TRUE(storedUUIDs().empty());
  EXPECT_EQ(policy_.prompts(), 0);
}

// An installation that never finished has locked nothing yet: the process that inserted it backs
// it out when its plug-ins fail, and once that process is gone anyone may; another living
// process still meets the lock.
TEST_F(AgentLocksTest, APendingInstallationIsBackedOutByItsOwnInstallerOrOnceItIsGone) {
  // Marks a profile as not yet completely installed. The profile is taken by value, so the
  // caller's copy stays unmarked.
  const auto pending = [](Dictionary profile) {
    profile.set("internalData", Dictionary{{"_installPending", 1}});
    return profile;
  };
  // Its own: inserted and deleted again by the same client, as a failed installation does.
  const std::string guid = nobodyGuid_;
  EXPECT_EQ(asNobody([&](RawClient& client) -> std::string {
              // Inserted over the connection and not through file(), so that the agent itself
              // notes which process the installation belongs to. The deletion that follows brings
              // no password and no right, and succeeds because it comes from that same process.
              const std::int32_t inserted = client.storeCommand(
                  7, {{"profile", pending(removalDisallowed("org.example.own", "OW1"))},
                      {"userguid", guid}});
              if (inserted != 0) return "insertion: " + std::to_string(inserted);
              const std::int32_t backedOut =
                  client.storeCommand(4, deletion("org.example.own", "OW1"));
              return backedOut == 0 ? "" : "backing out: " + std::to_string(backedOut);
            }),
            "");
  EXPECT_TRUE(storedUUIDs().empty());

  // Another living process's installation stays locked; a gone one's does not.
  const std::optional<std::uint64_t> ourStart = processStartTime(::getpid());
  // An installer is identified by pid and start time together, so both are needed to file a record
  // in another process's name.
  ASSERT_TRUE(ourStart.has_value());
  // The test process itself plays the other installer: it is alive for the whole test and is not
  // the child that asks for the deletion.
  ASSERT_TRUE(stores_->profiles()
                  .insert(pending(removalDisallowed("org.example.live", "LV1")), "nobody",
                          nobodyGuid_, {}, Installer{::getpid(), *ourStart})
                  .has_value());
  const pid_t gone = ::fork();
  // _exit leaves at once, without the exit handlers and buffers that the child inherited from the
  // test program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Read before waitpid: a child that has exited but not been waited for still has its process
  // entry, and after the wait it is gone. If it cannot be read, 1 stands in for it.
  const std::optional<std::uint64_t> goneStart = processStartTime(gone);
  ::waitpid(gone, nullptr, 0);
  // From here on no living process has this pid and start time. Should the pid be given out again,
  // the start time would still differ.
  ASSERT_TRUE(stores_->profiles()
                  .insert(pending(removalDisallowed("org.example.gone", "GN1")), "nobody",
                          nobodyGuid_, {}, Installer{gone, goneStart.value_or(1)})
                  .has_value());
  EXPECT_EQ(asNobody([](RawClient& client) -> std::string {
              std::string problems;
              // The two deletions differ only in whether the noted installer still lives: LV1 must
              // be refused and GN1 must go.
              if (client.storeCommand(4, deletion("org.example.live", "LV1")) !=
                  kStatusNotPermitted) {
                problems += "another living installer's record was deleted; ";
              }
              if (client.storeCommand(4, deletion("org.example.gone", "GN1")) != 0) {
                problems += "an abandoned record was held by its lock; ";
              }
              return problems;
            }),
            "");
  EXPECT_EQ(storedUUIDs(), std::vector<std::string>{"LV1"});
}

TEST_F(AgentLocksTest, TheSuperUserIsTrustedAndOldRequestsKeepTheirMeaning) {
  file(removalDisallowed("org.example.fixed", "FX1"));
  file(lockedByPassword("org.example.pw", "PW1", "pw"));
  // Connects from the test process itself, which runs as the super-user, so no child is needed and
  // the agent sees uid 0.
  RawClient client(socketPath_);
  ASSERT_TRUE(client.connected());
  // Neither a password nor a claim is sent, just the request as a client that knows nothing of
  // locks would write it.
  EXPECT_EQ(client.storeCommand(7, {{"profile", makeProfile("org.example.pw", "PW2")},
                                    {"userguid", nobodyGuid_}}),
            0);
  EXPECT_EQ(client.storeCommand(4, deletion("org.example.fixed", "FX1")), 0);
  EXPECT_EQ(client.storeCommand(4, deletion("org.example.pw", "PW1")), 0);
  EXPECT_EQ(storedUUIDs(), std::vector<std::string>{"PW2"});
  // The uid settles the matter alone, so the policy service is not even asked.
  EXPECT_EQ(policy_.checks(), 0);
}

}  // namespace
}  // namespace qb::agentd
