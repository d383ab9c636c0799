// The agent against an ordinary user's own client: a raw client of the wire format (not the
// library), run as "nobody" in a child process, tries what such a user can send: every listing
// form looked through for secrets, records filed under spoofed names, memfds that are sparse,
// oversized or not what they claim, and a flood of connections while the super-user keeps working.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "AgentdHarness.h"
#include "agentd/ServerCaller.h"
#include "agentd/ServerIdentity.h"
#include "agentd/StoreCommands.h"
#include "support/TestSupport.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing;  // NOLINT: the harness

constexpr std::int32_t kStoreRoutine = 18022;
constexpr std::uint32_t kCarriesBuffers = 0x80000000u;
constexpr std::uint32_t kOutOfLine = 0x101;
constexpr std::uint32_t kInline = 0x1000101;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One connection to the agent's socket, speaking the wire format by hand.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& root) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (root / "run/quorbis/system/com.zorvane.Kestrin.agent").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  struct Answer {
    bool gone = false;         // the agent closed the connection instead of answering
    std::int32_t code = 0;     // the error form's code, else the store status
    bool errorForm = false;
    std::vector<std::uint8_t> reply;  // the reply dictionary's bytes
  };

  // A store command whose request travels inline.
  Answer command(std::int32_t command, std::int32_t selector, const Dictionary& request) {
    const std::vector<std::uint8_t> bytes = *plist::writeBinary(Value(request));
    std::vector<std::uint8_t> packet = prefix(command, selector, kInline, 64, bytes.size());
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    if (!send(packet, -1)) return gone();
    return receive();
  }

  // A store command whose request travels in `file`, its descriptor claiming `claimed` bytes.
  Answer withMemfd(std::int32_t command, int file, std::uint32_t claimed) {
    std::vector<std::uint8_t> packet = prefix(command, 0, kOutOfLine, 0, claimed);
    if (!send(packet, file)) return gone();
    return receive();
  }

  // A packet naming `count` out-of-line buffers of `claimed` bytes each and carrying one file.
  Answer manyClaims(std::uint32_t count, std::uint32_t claimed, int file) {
    std::vector<std::uint8_t> packet;
    const std::uint32_t size = 24 + 4 + 16 * count + 8 + 12;
    put32(packet, kStoreRoutine);
    put32(packet, size);
    put32(packet, kCarriesBuffers);
    put32(packet, 0);
    put32(packet, 1);
    put32(packet, 0);
    put32(packet, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      put64(packet, i);
      put32(packet, kOutOfLine);
      put32(packet, claimed);
    }
    const std::uint8_t representation[8] = {'Q', 'B', 1, 0, 1, 0, 0, 0};
    packet.insert(packet.end(), representation, representation + 8);
    put32(packet, kCommandAllRecords);
    put32(packet, claimed);
    put32(packet, 0);
    if (!send(packet, file)) return gone();
    return receive();
  }

 private:
  static Answer gone() {
    Answer answer;
    answer.gone = true;
    return answer;
  }
  static std::vector<std::uint8_t> prefix(std::int32_t command, std::int32_t selector,
                                          std::uint32_t options, std::uint64_t address,
                                          std::uint64_t length) {
    std::vector<std::uint8_t> packet;
    put32(packet, kStoreRoutine);
    put32(packet, 64);
    put32(packet, kCarriesBuffers);
    put32(packet, 0);  // destination
    put32(packet, 1);  // reply endpoint
    put32(packet, 0);
    put32(packet, 1);  // one descriptor
    put64(packet, address);
    put32(packet, options);
    put32(packet, static_cast<std::uint32_t>(length));
    const std::uint8_t representation[8] = {'Q', 'B', 1, 0, 1, 0, 0, 0};
    packet.insert(packet.end(), representation, representation + 8);
    put32(packet, static_cast<std::uint32_t>(command));
    put32(packet, static_cast<std::uint32_t>(length));
    put32(packet, static_cast<std::uint32_t>(selector));
    return packet;
  }

  bool send(const std::vector<std::uint8_t>& packet, int file) {
    return qb::testing::sendRecordWithDescriptor(fd_, packet, file);
  }

  Answer receive() {
    Answer answer;
    std::vector<std::uint8_t> buffer(256 * 1024);
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    int file = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_type == SCM_RIGHTS) std::memcpy(&file, CMSG_DATA(h), sizeof(int));
    }
    if (n <= 0) {
      answer.gone = true;
      return answer;
    }
    const std::uint8_t* p = buffer.data();
    if (get32(p + 8) == 0) {  // the error form: its code is the last field
      answer.errorForm = true;
      answer.code = static_cast<std::int32_t>(get32(p + 32));
      return answer;
    }
    const std::uint64_t address = get32(p + 28);
    const std::uint32_t options = get32(p + 36);
    const std::uint32_t length = get32(p + 40);
    answer.code = static_cast<std::int32_t>(get32(p + 56));
    if ((options & 0x1000000) != 0) {
      answer.reply.assign(p + address, p + address + length);
    } else if (file >= 0) {
      answer.reply.resize(length);
      [[maybe_unused]] const ssize_t read = ::pread(file, answer.reply.data(), length, 0);
    }
    if (file >= 0) ::close(file);
    return answer;
  }

  int fd_ = -1;
};

// A sealed memfd of `size` bytes of which only the first `written` hold anything.
int sparseMemfd(std::uint64_t size, std::string_view written = {}) {
  const int fd = ::memfd_create("claim", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (!written.empty() && ::pwrite(fd, written.data(), written.size(), 0) < 0) return -1;
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  return fd;
}

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether the agent closed `fd`: waits for the close, bounded, without sleeping.
bool closedByAgent(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

Dictionary payload(std::string_view type, std::string_view uuid, Dictionary values) {
  values.set("PayloadType", std::string(type));
  values.set("PayloadUUID", std::string(uuid));
  values.set("PayloadIdentifier", "com.example." + std::string(uuid));
  return values;
}

// A profile holding every kind of secret, each a distinct text.
Dictionary lockedProfile(std::string_view identifier, std::string_view tag) {
  const std::string t(tag);
  Dictionary profile = makeProfile(identifier, "P-" + t);
  Array content;
  content.emplace_back(payload("com.zorvane.profileRemovalPassword", "R-" + t,
                               {{"RemovalPassword", "removal-secret-" + t}}));
  content.emplace_back(payload("com.zorvane.security.pkcs12", "K-" + t,
                               {{"Password", "pkcs12-secret-" + t},
                                {"PayloadContent", plist::Data(std::string("keymaterial-" + t))}}));
  content.emplace_back(payload("com.zorvane.security.pem", "E-" + t,
                               {{"PayloadContent",
                                 plist::Data(std::string("-----BEGIN PRIVATE KEY-----pem-" + t))}}));
  content.emplace_back(payload("com.zorvane.wifi.managed", "W-" + t,
                               {{"Password", "wifi-secret-" + t}}));
  content.emplace_back(payload(
      "com.zorvane.configurationprofile.identification", "I-" + t,
      {{"PayloadIdentification", Dictionary{{"Password", "identity-secret-" + t}}}}));
  profile.set("PayloadContent", std::move(content));
  return profile;
}

bool holds(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
    if (!userGuidForUid(kNobody)) GTEST_SKIP() << "no account for nobody";
    nobodyGuid_ = *userGuidForUid(kNobody);
    startAgent();
  }
  void TearDown() override { useRoot("/"); }

  virtual void startAgent() {
    ASSERT_TRUE(agent_.start());
    ASSERT_TRUE(agent_.waitUntilServing());
    useRoot(root_.path());
    port_ = agentPort();
    ASSERT_NE(port_, 0u);
  }

  void insert(const Dictionary& profile, const std::string& guid) {
    ASSERT_EQ(storeCommand(port_, kCommandInsert, 0, {{"profile", profile}, {"userguid", guid}})
                  .status,
              0);
  }

  TempRoot root_;
  AgentProcess agent_{root_.path()};
  std::uint32_t port_ = 0;
  std::string nobodyGuid_;
};

TEST_F(HardeningTest, NoListingFormGivesAnOrdinaryCallerASecretItMayNotHold) {
  const std::string other = "B0B00000-0000-0000-0000-000000000002";
  insert(lockedProfile("com.example.device", "dev"), "_computerlevel");
  insert(lockedProfile("com.example.other", "bob"), other);
  insert(lockedProfile("com.example.own", "own"), nobodyGuid_);
  const std::filesystem::path root = root_.path();
  const std::string mine = nobodyGuid_;

  const std::string failure = inChild(
      [&]() -> std::string {
        RawClient client(root);
        if (!client.connected()) return "no connection";
        struct Form {
          const char* what;
          std::int32_t command;
          Dictionary request;
        };
        const Form forms[] = {
            {"all", kCommandAllRecords, {}},
            {"all with the device", kCommandAllRecords, {{"wantcomputerprofiles", true}}},
            {"own", kCommandRecordsForUser, {{"userguid", mine}}},
            {"own with the device",
             kCommandRecordsForUser,
             {{"userguid", mine}, {"wantcomputerprofiles", true}}},
            {"the device's", kCommandRecordsForUser, {{"userguid", "_computerlevel"}}},
            {"no user", kCommandRecordsForUser, {{"wantcomputerprofiles", true}}},
            {"device identifier", kCommandRecordsWithIdentifier,
             {{"profileidentifier", "com.example.device"}}},
            {"device identifier and GUID", kCommandRecordsWithIdentifier,
             {{"profileidentifier", "com.example.device"}, {"userguid", "_computerlevel"}}},
            {"own identifier", kCommandRecordsWithIdentifier,
             {{"profileidentifier", "com.example.own"}}},
            {"other's identifier", kCommandRecordsWithIdentifier,
             {{"profileidentifier", "com.example.other"}}},
        };
        std::string problems;
        std::size_t ownSeen = 0;
        std::size_t deviceSeen = 0;
        for (const Form& form : forms) {
          const RawClient::Answer answer = client.command(form.command, 0, form.request);
          if (answer.gone || answer.errorForm) {
            problems += std::string(form.what) + ": no answer; ";
            continue;
          }
          for (const char* secret :
               {"removal-secret-dev", "pkcs12-secret-dev", "keymaterial-dev", "pem-dev",
                "wifi-secret-dev", "identity-secret-dev", "removal-secret-own", "-bob"}) {
            if (holds(answer.reply, secret)) {
              problems += std::string(form.what) + " shows " + secret + "; ";
            }
          }
          ownSeen += holds(answer.reply, "P-own") ? 1 : 0;
          deviceSeen += holds(answer.reply, "P-dev") ? 1 : 0;
          // The caller's own credentials stay with its own record.
          if (holds(answer.reply, "P-own") &&
              (!holds(answer.reply, "pkcs12-secret-own") || !holds(answer.reply, "wifi-secret-own"))) {
            problems += std::string(form.what) + " withholds the caller's own credentials; ";
          }
          if (holds(answer.reply, "P-dev") && !holds(answer.reply, "_withheldSecrets")) {
            problems += std::string(form.what) + " does not say what it withheld; ";
          }
        }
        if (ownSeen == 0 || deviceSeen == 0) problems += "the listings showed nothing to check; ";
        return problems;
      },
      kNobody);
  EXPECT_EQ(failure, "");

  // The super-user still reads every record whole, and the marker names what an ordinary caller
  // does not get, the lock staying visible as a lock.
  const StoreAnswer all = storeCommand(port_, kCommandAllRecords, 0, {{"wantcomputerprofiles", true}});
  const std::vector<std::uint8_t> whole = *plist::writeBinary(Value(all.reply));
  EXPECT_TRUE(holds(whole, "removal-secret-dev"));
  EXPECT_TRUE(holds(whole, "removal-secret-own"));
  EXPECT_FALSE(holds(whole, "_withheldSecrets"));
}

TEST_F(HardeningTest, AnOrdinaryCallersRecordsNameTheCallerWhateverTheRequestSays) {
  const std::filesystem::path root = root_.path();
  const std::string mine = nobodyGuid_;
  const std::string failure = inChild(
      [&]() -> std::string {
        RawClient client(root);
        Dictionary spoofed = makeProfile("com.example.spoof", "S1");
        spoofed.set("assignedUserName", "daemon");
        const RawClient::Answer a = client.command(
            kCommandInsert, 0, {{"profile", spoofed}, {"username", "daemon"}, {"userguid", mine}});
        if (a.gone || a.errorForm || a.code != 0) return "own insert refused";
        Dictionary noGuid = makeProfile("com.example.spoof2", "S2");
        noGuid.set("assignedUserName", "root");
        const RawClient::Answer b =
            client.command(kCommandInsert, 0, {{"profile", noGuid}, {"username", "root"}});
        if (b.gone || b.errorForm || b.code != 0) return "insert without a GUID refused";
        // Another user's GUID, in the request or in the record, stays refused.
        const RawClient::Answer c = client.command(
            kCommandInsert, 0,
            {{"profile", makeProfile("x", "S3")}, {"userguid", "_computerlevel"}});
        return c.code == kStatusNotPermitted ? "" : "insert for the device accepted";
      },
      kNobody);
  EXPECT_EQ(failure, "");

  const StoreAnswer all = storeCommand(port_, kCommandAllRecords, 0, {{"wantcomputerprofiles", true}});
  const Array records = profilesOf(all);
  ASSERT_EQ(records.size(), 2u);
  for (const Value& record : records) {
    EXPECT_EQ(*record.asDictionary()->getString("assignedUserName"), "nobody");
    EXPECT_EQ(*record.asDictionary()->getString("assignedUserGUID"), nobodyGuid_);
  }
}

TEST_F(HardeningTest, BuffersAreJudgedByWhatTheyClaimBeforeAnyIsRead) {
  const std::filesystem::path root = root_.path();
  const long before = peakKiB(agent_.pid());
  ASSERT_GT(before, 0);
  const std::string failure = inChild(
      [&]() -> std::string {
        RawClient client(root);
        std::string problems;
        auto refused = [&](const char* what, const RawClient::Answer& answer, std::int32_t code) {
          if (answer.gone || !answer.errorForm || answer.code != code) {
            problems += std::string(what) + ": code " + std::to_string(answer.code) + "; ";
          }
        };
        const int huge = sparseMemfd(256u << 20);
        refused("a sparse 256 MiB memfd", client.withMemfd(kCommandAllRecords, huge, 256u << 20),
                kStatusBadRequest);
        refused("eight claims of 4 GiB", client.manyClaims(8, 0xffffffffu, huge),
                kStatusBadRequest);
        ::close(huge);
        // Within the limit but not what it claims: refused as malformed, nothing read.
        const int small = sparseMemfd(4096);
        refused("a memfd shorter than its claim", client.withMemfd(kCommandAllRecords, small, 8192),
                -304);
        ::close(small);
        // Just within the limit and sparse: read (it costs its copy only), then found no request.
        const int sparse = sparseMemfd((16u << 20) - 4096);
        const RawClient::Answer within =
            client.withMemfd(kCommandAllRecords, sparse, (16u << 20) - 4096);
        if (within.gone || within.code != kStatusBadRequest) problems += "sparse within limit; ";
        ::close(sparse);
        // The connection is still good for an ordinary request.
        const RawClient::Answer after = client.command(kCommandAllRecords, 0, {});
        if (after.gone || after.errorForm || after.code != 0) problems += "connection lost; ";
        return problems;
      },
      kNobody);
  EXPECT_EQ(failure, "");
  const long after = peakKiB(agent_.pid());
  EXPECT_LT(after - before, 32 * 1024) << "peak " << before << " KiB -> " << after << " KiB";
}

TEST_F(HardeningTest, AFloodOfOrdinaryConnectionsLeavesTheSuperUserServed) {
  const std::filesystem::path root = root_.path();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      std::_Exit(2);
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<RawClient>(root));
    // What the agent kept: one answered request tells each connection's fate.
    int served = 0;
    for (auto& client : clients) {
      if (!client->connected()) continue;
      const RawClient::Answer a = client->command(kCommandAllRecords, 0, {});
      served += a.gone ? 0 : 1;
    }
    const char count = static_cast<char>(served);
    [[maybe_unused]] ssize_t n = ::write(ready[1], &count, 1);
    char wait;
    n = ::read(release[0], &wait, 1);  // hold every connection until the parent is done
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char served = 0;
  ASSERT_EQ(::read(ready[0], &served, 1), 1);
  EXPECT_EQ(static_cast<unsigned char>(served), 64u);

  // The super-user, through the library and through many connections of its own.
  EXPECT_EQ(storeCommand(port_, kCommandAllRecords, 0, {}).transport, 0);
  std::vector<std::unique_ptr<RawClient>> mine;
  int rootServed = 0;
  for (int i = 0; i < 16; ++i) {
    mine.push_back(std::make_unique<RawClient>(root_.path()));
    rootServed += mine.back()->command(kCommandAllRecords, 0, {}).gone ? 0 : 1;
  }
  EXPECT_EQ(rootServed, 16);
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(flood, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(release[1]);
}

class IdleHardeningTest : public HardeningTest {
 protected:
  void startAgent() override {
    agent_.addArgument("--idle-timeout");
    agent_.addArgument("1");
    HardeningTest::startAgent();
  }
};

TEST_F(IdleHardeningTest, IdleConnectionsAreClosedAndTheLibraryReconnects) {
  RawClient idle(root_.path());
  ASSERT_TRUE(idle.connected());
  ASSERT_FALSE(idle.command(kCommandAllRecords, 0, {}).gone);
  EXPECT_TRUE(closedByAgent(idle.fd(), 20000));
  // The library's kept connection was closed the same way; its next request still goes through.
  ASSERT_EQ(storeCommand(port_, kCommandAllRecords, 0, {}).transport, 0);
  RawClient probe(root_.path());
  ASSERT_TRUE(closedByAgent(probe.fd(), 20000));
  EXPECT_EQ(storeCommand(port_, kCommandAllRecords, 0, {}).transport, 0);
}

}  // namespace
}  // namespace qb::agentd
