// The payload domain service over the real socket layer: an example plug-in process serves this
// test (the entitled host) and the host programs the tests start.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ExampleHost.h"
#include "foundation/archive/KeyedArchive.h"
#include "platform/connection/Frame.h"
#include "platform/connection/FramedSocket.h"
#include "platform/connection/ServiceEndpoint.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

// Runs a real plug-in process per test and checks what it replies, what it asks back and what it
// logs. A test picks the plug-in's mode with startPlugin, connects with connectHost and sends
// requests through process or custom. While such a request is being served, the plug-in may call
// back into the same ExampleHost, which records the call in hostRequests and answers as its answer
// field says, so both can be inspected once the request returns. The entitlement registry, the
// logs and the plug-in share one temporary root, and a host must be granted its entitlement there
// before it connects. TearDown closes the hosts first and then kills the plug-in.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::testing::ExampleHost;

// The plug-in gets this name through its environment and the hosts connect by it, so both ends
// have to use this one constant.
constexpr const char* kServiceName = "com.example.plugin";
// Serves both as the key that grant writes and as the text expected in the refusal log line.
constexpr std::string_view kHostEntitlement = kQBProfileDomainServiceHostEntitlement;

// Builds a profile with one payload, its UUID derived from the identifier: "com.example.one" gives
// "UUID-com.example.one". Tests recognize a profile that has crossed the connection by its
// identifier alone, so identifiers within one test should differ.
std::shared_ptr<QBProfile> makeProfile(const std::string& identifier) {
  Dictionary doc{{"PayloadUUID", "UUID-" + identifier},
                 {"PayloadIdentifier", identifier},
                 {"PayloadType", "Configuration"},
                 {"PayloadDisplayName", "Example"},
                 {"PayloadContent",
                  Array{Dictionary{{"PayloadType", "com.example.a"}, {"PayloadUUID", "P-1"}}}}};
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  EXPECT_NE(profile, nullptr);
  return profile;
}

// Gives the archived bytes as a data object, the form in which profiles travel in requests and in
// ExampleHost's profileArchives. If archiving fails, the expectation is recorded and empty data is
// returned, so the test runs on to its own checks.
Object archiveOf(const std::string& identifier) {
  auto bytes = makeProfile(identifier)->archivedData();
  EXPECT_TRUE(bytes.has_value());
  return Object(qb::plist::Data(bytes.value_or(std::vector<std::uint8_t>{})));
}

// Gives null when the key is absent or its value is not data, so callers can tell "no archive in
// the reply" from a decoded profile without looking at the key first.
std::shared_ptr<QBProfile> profileIn(const ObjectDictionary& reply, std::string_view key) {
  const Object* value = reply.find(key);
  if (value == nullptr || value->asData() == nullptr) {
    return nullptr;
  }
  return QBProfile::profileFromArchivedData(value->asData()->bytes());
}

// Keeps the dictionary's own iteration order and does not sort, because the tests check the order
// of the reply's entries as well as their names.
std::vector<std::string> keysOf(const ObjectDictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& entry : dictionary) {
    keys.push_back(entry.key);
  }
  return keys;
}

// A missing flag, a flag that is not a boolean and a false flag all count as failure. A test that
// must tell an absent flag from a false one has to look at the keys itself.
bool success(const ObjectDictionary& reply) {
  const Object* value = reply.find("__Success__");
  return value != nullptr && value->asBoolean() != nullptr && *value->asBoolean();
}

// The error dictionary of the example plug-in's custom responses: {"Domain", "Code"} or null.
std::pair<std::string, std::int64_t> outcomeError(const ObjectDictionary& outcome) {
  // No error entry, or one that is not a dictionary, gives {"", 0}. Comparing the whole pair
  // therefore also fails when an expected error did not arrive.
  const Object* error = outcome.find("Error");
  const ObjectDictionary* d = error != nullptr ? error->asDictionary() : nullptr;
  if (d == nullptr) {
    return {"", 0};
  }
  return {*d->find("Domain")->asString(), d->find("Code")->asInteger()->asSigned()};
}

// Starts a program with extra environment entries; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  // The extra entries go in first, and an inherited variable is added only if none of them sets
  // the same name. The child thus never sees two values for an overridden variable.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The name keeps its "=" so that only whole names match: "QUORBIS_ROOT=/a" gives
    // "QUORBIS_ROOT=", which does not match an extra entry such as "QUORBIS_ROOT_X=1".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const std::string& extra : extraEnv) {
      overridden = overridden || extra.starts_with(name);
    }
    if (!overridden) {
      env.push_back(entry);
    }
  }
  // These arrays point into the strings of argv and env, so env must be complete by now: another
  // push_back could move its strings and leave the pointers dangling. The const_cast is there
  // because posix_spawn takes arrays of char*.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // Both arrays must end in a null pointer, as posix_spawn finds their length by it.
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The program is run from argv[0] as a path, with no search through PATH. Null file actions and
  // attributes let the child inherit the test's open files and user, so it runs as root whenever
  // the fixture does.
  EXPECT_EQ(::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()), 0);
  return pid;
}

// Reaps the child and folds both kinds of ending into one number, as a shell does: a normal exit
// gives its exit code, and death by a signal gives 128 plus the signal, so SIGKILL (9) gives 137.
// It blocks until the child has ended.
int waitFor(pid_t pid) {
  int status = 0;
  // A signal arriving in the test process can interrupt the wait. Without the retry, status would
  // still be 0 and read as a clean exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Owns the plug-in process, its temporary root and the hosts connected to it. At most one plug-in
// runs at a time, because each start stops the one before it.
class DomainService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs. It finds no hosts
    // and no plug-in and so does nothing.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the entitlement registry and the system namespace are root's";
    }
    // This test program is the entitled host.
    grant("self.plist", fs::read_symlink("/proc/self/exe").string(), true);
  }

  void TearDown() override {
    // The hosts are closed while the plug-in is still alive, so their connections end from the
    // host side and not through the plug-in's death.
    for (auto& host : hosts_) {
      host->close();
    }
    stopPlugin();
  }

  // Registers `program` with the host entitlement set to `value`.
  void grant(const std::string& file, const std::string& program, bool value) {
    const fs::path folder = root_.path() / "etc/quorbis/entitlements.d";
    fs::create_directories(folder);
    // Walks from entitlements.d up through quorbis to etc and stops before the root itself. The
    // modes are set explicitly because those create_directories gives depend on the umask of
    // whoever runs the tests.
    for (fs::path p = folder; p != root_.path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    // The entitlement is written even when value is false, so tests can tell a program registered
    // without the right from one that is not registered at all.
    Dictionary entitlements;
    entitlements.set(kHostEntitlement, value);
    auto xml = qb::plist::writeXml(
        qb::plist::Value(Dictionary{{"Program", program}, {"Entitlements", entitlements}}));
    ASSERT_TRUE(xml.has_value());
    // Granting again under the same file name replaces the earlier entry. Tests do this while the
    // plug-in is running and expect the next connection to be judged by the new value, with no
    // restart.
    qb::testing::writeFile(folder / file, std::string(xml->begin(), xml->end()));
    ::chmod((folder / file).c_str(), 0644);
  }

  // Replaces the running plug-in with a new one in the given mode and returns once it reports that
  // it is listening. Hosts connected to the previous plug-in are of no more use, so a test has to
  // call connectHost again afterwards. The assertion leaves only this helper; the test body itself
  // runs on.
  void startPlugin(const std::string& mode, std::vector<std::string> env = {}) {
    stopPlugin();
    // A log of its own for each start, so that "ready" is this start's.
    log_ = (root_.path() / ("plugin-" + std::to_string(++starts_) + ".log")).string();
    // The plug-in has to share the test's root, or it would not see the entitlements that grant
    // writes there.
    env.push_back("QUORBIS_ROOT=" + root_.path().string());
    env.push_back(std::string("QUORBIS_SERVICE_NAME=") + kServiceName);
    plugin_ = spawn({QUORBIS_EXAMPLE_PLUGIN, mode, log_}, env);
    // Connecting before this line appears would race with the plug-in's setup of its endpoint.
    ASSERT_TRUE(waitForLog("ready\tlistening")) << readLog();
  }

  void stopPlugin() {
    // The guard matters beyond tidiness: kill with a pid of -1 signals every process the caller
    // may signal, and this test runs as root.
    if (plugin_ > 0) {
      ::kill(plugin_, SIGKILL);
      // Reaping makes sure the old process is gone, and its hold on the service name with it,
      // before startPlugin starts the next one. Resetting plugin_ makes a second call harmless.
      waitFor(plugin_);
      plugin_ = -1;
    }
  }

  // A host returned here is connected but not yet proven to be admitted. A plug-in that refuses it
  // shows this only in the first call, as the wrong-class test demonstrates.
  std::shared_ptr<ExampleHost> connectHost() {
    std::optional<JXError> error;
    auto host = ExampleHost::connect(kServiceName, &error);
    EXPECT_NE(host, nullptr) << (error ? error->localizedDescription() : "");
    if (host) {
      // Keeping a reference lets TearDown close the connection even when an assertion has ended
      // the test early.
      hosts_.push_back(host);
    }
    return host;
  }

  // Runs the host program as a peer with its own identity, so its admission depends on its own
  // registry entry and not on the test binary's. It blocks until the program ends and returns its
  // exit code.
  int runHostProgram(const std::string& mode) {
    return waitFor(spawn({QUORBIS_EXAMPLE_HOST, kServiceName, mode},
                         {"QUORBIS_ROOT=" + root_.path().string()}));
  }

  // Reads the whole file again on each call, since the plug-in keeps adding to it. A log that
  // cannot be opened reads as empty text, which lets waitForLog simply go on polling.
  std::string readLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The plug-in hands on its log every round of its loop: wait a little for a line.
  bool waitForLog(std::string_view text) const {
    // Looks up to 250 times with 20 ms between, so it gives up after about 5 seconds. The whole
    // log is searched, so a line from earlier in the same log matches at once; a test waiting for
    // a second occurrence has to empty the log first.
    for (int i = 0; i < 250; ++i) {
      if (readLog().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends one request and expects an answer of any kind, a reported failure included; only a
  // connection error fails the expectation. In that case an empty dictionary comes back, so an
  // empty result alone does not prove that the plug-in replied.
  ObjectDictionary process(ExampleHost& host, ObjectDictionary request) {
    auto reply = host.process(std::move(request));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().localizedDescription());
    return reply ? *reply : ObjectDictionary();
  }

  // Wraps the request in the custom request command and unwraps the response. Tests use it to make
  // the plug-in call its host: the outcome of that inner call is the returned dictionary, while
  // the outer request has to succeed even when the inner call failed.
  ObjectDictionary custom(ExampleHost& host, ObjectDictionary request) {
    ObjectDictionary reply = process(host, {{"Command", "Delegate:CustomRequest"},
                                            {"CustomRequest", Object(std::move(request))}});
    EXPECT_TRUE(success(reply));
    const Object* response = reply.find("CustomResponse");
    return response != nullptr && response->asDictionary() ? *response->asDictionary()
                                                           : ObjectDictionary();
  }

  // Holds the registry and the logs, and is handed to every started program as QUORBIS_ROOT.
  qb::testing::TempRoot root_;
  std::string log_;
  // The plug-in's pid, or -1 when none is running.
  pid_t plugin_ = -1;
  // Numbers the logs: the first start writes plugin-1.log, the second plugin-2.log.
  int starts_ = 0;
  // Every host connected during the test, including those whose plug-in has since been replaced.
  std::vector<std::shared_ptr<ExampleHost>> hosts_;
};

// ---- The command table ------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  ObjectDictionary request;
  std::vector<std::string> replyKeys;  // exactly these, in this order
  // Runs after the comparison of the keys, and runs even if that comparison failed.
  std::function<void(const ObjectDictionary&)> check;
};

// Sends every row over one connection to one plug-in, so the rows also show that a failed or
// unrecognized command does not disturb those after it.
TEST_F(DomainService, AnswersEveryCommandOfTheTable) {
  startPlugin("full");
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  const ObjectDictionary payload{{"PayloadType", "com.example.a"}, {"PayloadUUID", "P-1"}};
  // Puts "Command" first and then adds the entries of the row in their given order.
  auto with = [&](std::string_view command, ObjectDictionary extra) {
    ObjectDictionary request{{"Command", command}};
    for (auto& entry : extra) {
      request.set(entry.key, entry.value);
    }
    return request;
  };
  // Decodes the updated profile and reads the mark the plug-in left in its user data. It shows
  // that the archive in the reply was made after the handler changed the profile, not merely
  // passed back. "none" stands for a missing or undecodable archive as well as for a missing mark.
  auto marker = [](const ObjectDictionary& reply) {
    auto updated = profileIn(reply, "UpdatedQBProfileArchive");
    auto value = updated ? updated->userDataForKey("ExampleMarker") : std::nullopt;
    return value && value->asString() ? *value->asString() : std::string("none");
  };
  const std::string reason =
      "Unrecognized command: '%s' sent to "
      "-[QBProfileDomainServiceConnectionHandler processRequest:reply:]";
  // Builds a check for the text the plug-in shows for a command. The returned check copies shown,
  // because the argument is gone by the time the table is run, but refers to reason, which lives
  // as long as the test.
  auto unrecognized = [&](const std::string& shown) {
    return [&, shown](const ObjectDictionary& reply) {
      const ObjectDictionary* error = reply.find("__Error__")->asDictionary();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(*error->find("domain"), Object("QBProfile"));
      EXPECT_EQ(*error->find("code"), Object(-102));
      std::string expected = reason;
      // Replaces the two characters of "%s", so "(null)" gives "Unrecognized command: '(null)'
      // sent to ...".
      expected.replace(expected.find("%s"), 2, shown);
      EXPECT_EQ(*error->find("userInfo"), Object(ObjectDictionary{{"Reason", Object(expected)}}));
    };
  };

  const CommandCase cases[] = {
      {"BuildDisplayDetails",
       with("Delegate:BuildDisplayDetails",
            {{"Payload", payload}, {"QBProfileArchive", archiveOf("com.example.shown")}}),
       {"__Success__", "Details"},
       [](const ObjectDictionary& reply) {
         // The profile's identifier in the details shows that the handler was given the decoded
         // profile and not the raw archive.
         EXPECT_EQ(*reply.find("Details"),
                   Object(ObjectDictionary{{"PayloadType", "com.example.a"},
                                           {"Profile", "com.example.shown"}}));
       }},
      {"BuildMissingInfoWithoutProfile",
       with("Delegate:BuildMissingInfo", {{"Payload", payload}}),
       {"__Success__", "MissingInfo"},
       [](const ObjectDictionary& reply) {
         // Without an archive in the request the handler still runs, and its "none" shows that it
         // had no profile to name.
         EXPECT_EQ(*reply.find("MissingInfo"), Object(ObjectArray{"Password", "none"}));
       }},
      {"BuildAdditionalWarnings",
       with("Delegate:BuildAdditionalWarnings", {{"Payload", payload}, {"Phase", "Install"}}),
       {"__Success__", "AdditionalWarnings"},
       [](const ObjectDictionary& reply) {
         EXPECT_EQ(*reply.find("AdditionalWarnings"), Object(ObjectArray{"Install"}));
       }},
      {"ValidatePayload",
       with("Delegate:ValidatePayload", {{"Payload", payload}}),
       {"__Success__", "ProfileValidationFlags"},
       [](const ObjectDictionary& reply) {
         // The flags are a 32-bit unsigned value in the handler, so the expected number is built
         // as an unsigned one.
         EXPECT_EQ(*reply.find("ProfileValidationFlags"),
                   Object(qb::plist::Integer::fromUnsigned(3)));
       }},
      {"ValidatePayloadSettingNoFlags",
       with("Delegate:ValidatePayload", {{"Payload", ObjectDictionary{{"NoFlags", true}}}}),
       {"__Success__", "ProfileValidationFlags"},
       [](const ObjectDictionary& reply) {
         // A handler that leaves the flags alone still gives an entry, with the value 0; the key
         // is not dropped.
         EXPECT_EQ(*reply.find("ProfileValidationFlags"),
                   Object(qb::plist::Integer::fromUnsigned(0)));
       }},
      {"ValidatePayloadFailing",
       with("Delegate:ValidatePayload", {{"Payload", ObjectDictionary{{"Invalid", true}}}}),
       {"__Success__", "__Error__", "ProfileValidationFlags"},
       [](const ObjectDictionary& reply) {
         // On failure the flags entry stays in the reply beside the error, which is why this row
         // expects three keys.
         EXPECT_FALSE(success(reply));
         const ObjectDictionary* error = reply.find("__Error__")->asDictionary();
         ASSERT_NE(error, nullptr);
         EXPECT_EQ(*error->find("domain"), Object("ConfigProfilePluginDomain"));
         EXPECT_EQ(*error->find("code"), Object(-308));
       }},
      {"InstallPayloadReplacing",
       with("Delegate:InstallPayload",
            {{"Payload", payload},
             {"QBProfileArchive", archiveOf("com.example.new")},
             {"ExistingQBProfileArchive", archiveOf("com.example.old")}}),
       {"__Success__", "UpdatedQBProfileArchive", "Actions"},
       [&](const ObjectDictionary& reply) {
         // Two archives travel in this request. The updated one must be the new profile, while the
         // action names the old one, so a mix-up of the two would show in either check.
         EXPECT_EQ(marker(reply), "installed");
         EXPECT_EQ(*profileIn(reply, "UpdatedQBProfileArchive")->profileIdentifier(),
                   "com.example.new");
         EXPECT_EQ(*reply.find("Actions"), Object(ObjectArray{"Replaced com.example.old"}));
       }},
      {"InstallPayloadWithAnArchiveThatDoesNotDecode",
       with("Delegate:InstallPayload",
            {{"Payload", payload}, {"QBProfileArchive", qb::plist::Data(std::string("junk"))}}),
       {"__Success__", "Actions"},
       [](const ObjectDictionary& reply) {
         // An archive that does not decode is treated like none: the install goes ahead and
         // succeeds in giving actions, but there is no updated profile to send back. "Fresh" in
         // place of "Replaced ..." reflects that no existing profile was given.
         EXPECT_EQ(*reply.find("Actions"), Object(ObjectArray{"Fresh"}));
       }},
      {"RemovePayload",
       with("Delegate:RemovePayload",
            {{"Payload", payload}, {"QBProfileArchive", archiveOf("com.example.gone")}}),
       {"__Success__", "UpdatedQBProfileArchive", "Actions"},
       [&](const ObjectDictionary& reply) {
         EXPECT_EQ(marker(reply), "removed");
         EXPECT_EQ(*reply.find("Actions"), Object(ObjectArray{"Removed"}));
       }},
      {"TarnwellInfo",
       with("Delegate:TarnwellInfo",
            {{"Payload", payload}, {"QBProfileArchive", archiveOf("com.example.info")}}),
       {"__Success__", "TarnwellInfo"},
       [](const ObjectDictionary& reply) {
         EXPECT_EQ(*reply.find("TarnwellInfo"),
                   Object(ObjectDictionary{{"Profile", "com.example.info"}}));
       }},
      {"CustomRequest",
       with("Delegate:CustomRequest", {{"CustomRequest", ObjectDictionary{{"Do", "LastOutcome"}}}}),
       {"__Success__", "CustomResponse"},
       [](const ObjectDictionary& reply) {
         // Only the kind of the response is checked, since its contents depend on which host calls
         // the plug-in has made before.
         EXPECT_NE(reply.find("CustomResponse")->asDictionary(), nullptr);
       }},
      {"RenewPayload",
       with("Delegate:RenewPayload",
            {{"Payload", payload}, {"QBProfileArchive", archiveOf("com.example.renew")}}),
       {"__Success__", "UpdatedQBProfileArchive", "Changes"},
       [&](const ObjectDictionary& reply) {
         EXPECT_EQ(marker(reply), "renewing");
         // The changes returned here have the same form as those the RenewedPayload row hands in,
         // as the two commands form the two halves of a renewal.
         EXPECT_EQ(*reply.find("Changes"), Object(ObjectDictionary{{"Renewed", true}}));
       }},
      {"RenewedPayload",
       with("Delegate:RenewedPayload", {{"Payload", payload},
                                        {"QBProfileArchive", archiveOf("com.example.renew")},
                                        {"Changes", ObjectDictionary{{"Renewed", true}}}}),
       {"__Success__", "UpdatedQBProfileArchive"},
       [&](const ObjectDictionary& reply) { EXPECT_EQ(marker(reply), "renewed"); }},
      {"RenewedPayloadWithoutChanges",
       with("Delegate:RenewedPayload", {{"Payload", payload}}),
       {"__Success__", "__Error__"},
       [](const ObjectDictionary& reply) { EXPECT_FALSE(success(reply)); }},
      {"ProcessMDMCommand",
       with("Delegate:ProcessMDMCommand",
            {{"MDMCommand", "Lock"},
             {"MDMRequest", ObjectDictionary{{"RequestType", "Lock"}}},
             {"Info", qb::archive::Url{"https://mdm.example/"}}}),
       {"__Success__", "MDMResponse"},
       [](const ObjectDictionary& reply) {
         // The response repeats its three inputs, which shows that each reached the handler and
         // that a URL keeps its type in both directions.
         EXPECT_EQ(*reply.find("MDMResponse"),
                   Object(ObjectDictionary{{"Command", "Lock"},
                                           {"Request", ObjectDictionary{{"RequestType", "Lock"}}},
                                           {"Info", qb::archive::Url{"https://mdm.example/"}}}));
       }},
      {"UnrecognizedCommand",
       with("Delegate:NoSuchThing", {}),
       {"__Success__", "__Error__"},
       unrecognized("Delegate:NoSuchThing")},
      {"NoCommand",
       ObjectDictionary{{"Payload", payload}},
       {"__Success__", "__Error__"},
       unrecognized("(null)")},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the request is sent, because the table is const.
    ObjectDictionary reply = process(*host, c.request);
    EXPECT_EQ(keysOf(reply), c.replyKeys);
    // Success is required here only of two-key replies without an error. {"__Success__",
    // "Details"} is held to it, while the three keys of ValidatePayloadFailing include an error,
    // and that row checks the failure itself.
    if (c.replyKeys.size() == 2 && c.replyKeys[1] != "__Error__") {
      EXPECT_TRUE(success(reply));
    }
    c.check(reply);
  }
}

// Separates three outcomes: an unknown command gives an error, a known command without an
// implementation gives an empty reply, and an implemented one gives at least the success flag.
TEST_F(DomainService, AnOperationTheHandlerLacksGivesAnEmptyReply) {
  startPlugin("renewed-only");
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  // The command is known, so this is not the unrecognized-command error: just nothing.
  EXPECT_TRUE(process(*host, {{"Command", "Delegate:RenewPayload"}}).empty());
  // process also returns an empty dictionary on a connection error, but it records a failure then,
  // so an empty reply passes only if it really arrived.
  EXPECT_TRUE(process(*host, {{"Command", "Delegate:ValidatePayload"}}).empty());
  ObjectDictionary renewed = process(*host, {{"Command", "Delegate:RenewedPayload"}});
  // The request holds no profile, so there is no updated archive and the flag stands alone.
  EXPECT_EQ(keysOf(renewed), std::vector<std::string>{"__Success__"});
  EXPECT_TRUE(success(renewed));
}

// ---- Capabilities -----------------------------------------------------------------------------

TEST_F(DomainService, CapabilitiesNameTheImplementedOperationsInTheHostsOrder) {
  startPlugin("full");
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  // Of the six entries asked about, the unknown name and the number 42 are dropped. The other four
  // come back in the order asked, with the repeated validate selector listed twice, so the answer
  // is a filtered copy of the question and not a set.
  auto reply = host->query(
      {{"GetSupportedDelegateSelectors",
        ObjectArray{Object(kQBValidatePayloadSelector), "qbNoSuchOperation:error:", 42,
                    Object(kQBInstallPayloadSelector), Object(kQBProcessRequestSelector),
                    Object(kQBValidatePayloadSelector)}}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(keysOf(*reply),
            (std::vector<std::string>{"service_pid", "service_uid", "service_inBootstrap",
                                      "SupportedDelegateSelectors"}));
  // The pid has to be that of the process started here, which shows that the plug-in itself
  // answers. The user id is 0 because the plug-in inherits root from the test.
  EXPECT_EQ(*reply->find("service_pid"), Object(static_cast<long long>(plugin_)));
  EXPECT_EQ(*reply->find("service_uid"), Object(0));
  EXPECT_EQ(*reply->find("service_inBootstrap"), Object(true));
  EXPECT_EQ(
      *reply->find("SupportedDelegateSelectors"),
      Object(ObjectArray{Object(kQBValidatePayloadSelector), Object(kQBInstallPayloadSelector),
                         Object(kQBProcessRequestSelector), Object(kQBValidatePayloadSelector)}));
  // No list asked about: an empty one, present all the same.
  auto bare = host->query({});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare->find("SupportedDelegateSelectors"), Object(ObjectArray{}));

  // A handler that implements one operation names that one only.
  startPlugin("renewed-only");
  // The earlier host was connected to the process startPlugin has just killed. It stays in hosts_
  // until TearDown, and only this variable moves on.
  host = connectHost();
  ASSERT_NE(host, nullptr);
  // Asks about all eleven operations, so that each one the handler lacks has to be left out of the
  // answer.
  ObjectArray all;
  for (std::string_view selector :
       {kQBBuildDisplayDetailsSelector, kQBBuildMissingInfoSelector,
        kQBBuildAdditionalWarningsSelector, kQBValidatePayloadSelector, kQBInstallPayloadSelector,
        kQBRemovePayloadSelector, kQBRenewPayloadSelector, kQBRenewedPayloadSelector,
        kQBBuildTarnwellInfoSelector, kQBProcessMDMCommandSelector,
        kQBProcessCustomRequestSelector}) {
    all.emplace_back(selector);
  }
  auto one = host->query({{"GetSupportedDelegateSelectors", all}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one->find("SupportedDelegateSelectors"),
            Object(ObjectArray{Object(kQBRenewedPayloadSelector)}));

  // A service in a user's namespace is not the daemon case.
  startPlugin("full", {"QUORBIS_SERVICE_NAMESPACE=user/0"});
  host = connectHost();
  ASSERT_NE(host, nullptr);
  auto user = host->query({});
  ASSERT_TRUE(user.has_value());
  // The plug-in still runs as root here, so the answer must come from the namespace and not from
  // the user id.
  EXPECT_EQ(*user->find("service_inBootstrap"), Object(false));
}

// Needs no plug-in and no root, so it stands outside the fixture and also runs for an ordinary
// user.
TEST(DomainServiceDaemon, IsTheSystemNamespaceWhateverTheUser) {
  // Each case in a process of its own: the answer is computed once per process.
  struct Case {
    const char* setting;
    bool daemon;
    // The text that must be logged, or null when nothing at all may be logged.
    const char* logged;
  };
  const Case cases[] = {
      {"system", true, "Running as daemon but not as root!"},
      {"user/65534", false, nullptr},
      {"elsewhere", false, "parent namespace unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string outcome = qb::testing::runInChild(
        [&]() -> std::string {
          ::setenv("QUORBIS_SERVICE_NAMESPACE", c.setting, 1);
          // The capture starts before the call, because the log line is written while the answer
          // is being worked out.
          qb::platform::LogCapture capture;
          if (QBProfileDomainService::isRunningAsDaemon() != c.daemon) {
            return "wrong answer";
          }
          if (c.logged != nullptr && !capture.contains(c.logged)) {
            return std::string("missing log line: ") + c.logged;
          }
          if (c.logged == nullptr && !capture.records().empty()) {
            return "unexpected log line";
          }
          return "";
        },
        ::geteuid() == 0 ? std::optional<uid_t>(qb::testing::kUnprivilegedUid) : std::nullopt);
    // The child reports through its returned text: empty means it passed, and anything else names
    // what went wrong.
    EXPECT_EQ(outcome, "");
  }
}

// Checks that the implemented operations are worked out from which virtual methods a class
// overrides, with no list to be kept by hand.
TEST(DomainServiceHandlerClass, KnowsTheOperationsASubclassOverrides) {
  struct Validates : QBProfileDomainServiceConnectionHandler {
    bool qbValidatePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                           std::uint32_t&, std::optional<JXError>*) override {
      return true;
    }
  };
  // Overrides only one method itself. Both selectors are expected below, so an override inherited
  // from an intermediate class counts too.
  struct AlsoRemoves : Validates {
    bool qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                         std::optional<Object>&, std::optional<JXError>*) override {
      return true;
    }
  };
  // Shares the root class but not the handler class. It can be registered and instantiated, yet
  // the cast below gives null, and that is how a class of the wrong kind can be told apart.
  struct Plain : qb::plugins::RootObject {};
  EXPECT_EQ(qb::plugins::RootClass::of<QBProfileDomainServiceConnectionHandler>("Base")
                .implementedSelectors(),
            std::vector<std::string_view>{});
  EXPECT_EQ(qb::plugins::RootClass::of<Validates>("V").implementedSelectors(),
            std::vector<std::string_view>{kQBValidatePayloadSelector});
  EXPECT_EQ(qb::plugins::RootClass::of<AlsoRemoves>("R").implementedSelectors(),
            (std::vector<std::string_view>{kQBValidatePayloadSelector, kQBRemovePayloadSelector}));
  auto plain = qb::plugins::RootClass::of<Plain>("Plain");
  EXPECT_TRUE(plain.implementedSelectors().empty());
  EXPECT_EQ(std::dynamic_pointer_cast<QBProfileDomainServiceConnectionHandler>(plain.newInstance()),
            nullptr);
}

// ---- Host requests ----------------------------------------------------------------------------

TEST_F(DomainService, HostRequestsCarryTheirEntriesAndTheHostsAnswer) {
  startPlugin("full");
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  // The undecodable entry sits between two good ones, to show that it is skipped without ending
  // the list or failing the call.
  host->profileArchives = {archiveOf("com.example.one"), qb::plist::Data(std::string("junk")),
                           archiveOf("com.example.two")};

  // Profiles: what decodes, in order, and the status the host sent.
  ObjectDictionary got = custom(*host, {{"Do", "GetProfiles"}});
  EXPECT_EQ(*got.find("Success"), Object(true));
  EXPECT_EQ(*got.find("Identifiers"), Object(ObjectArray{"com.example.one", "com.example.two"}));
  ASSERT_EQ(host->hostRequests.size(), 1u);
  // Compares the whole dictionary, so an additional or missing entry fails as well as a wrong
  // value.
  EXPECT_EQ(host->hostRequests[0],
            (ObjectDictionary{{"Command", "hostGetProfiles"},
                              {"ForDevice", true},
                              {"PayloadTypes", ObjectArray{"com.example.a"}},
                              {"IgnoreIdentifiers", ObjectArray{"skip.me"}}}));
  custom(*host, {{"Do", "GetProfilesPlain"}});
  // Filters that were not given are left out of the request altogether, not sent as empty lists.
  EXPECT_EQ(host->hostRequests.back(),
            (ObjectDictionary{{"Command", "hostGetProfiles"}, {"ForDevice", false}}));

  // Secure settings: the request, the host's refusal, and no settings at all.
  got = custom(*host, {{"Do", "WriteSettings"}, {"Domain", "com.example.domain"}});
  EXPECT_EQ(*got.find("Success"), Object(true));
  EXPECT_EQ(host->hostRequests.back(),
            (ObjectDictionary{{"Command", "hostWriteSecureSettings"},
                              {"ForDevice", true},
                              {"Domain", "com.example.domain"},
                              {"Settings", ObjectDictionary{{"Key", 1}}}}));
  // "refused" is the domain for which ExampleHost answers with error -314. The plug-in must see
  // the same domain and code, so the host's error passes through unchanged.
  got = custom(*host, {{"Do", "WriteSettings"}, {"Domain", "refused"}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(got),
            (std::pair<std::string, std::int64_t>{"ConfigProfilePluginDomain", -314}));
  custom(*host, {{"Do", "WriteNoSettings"}});
  // The entry is sent even without settings, as an empty dictionary, so the host can count on
  // finding the key.
  EXPECT_EQ(*host->hostRequests.back().find("Settings"), Object(ObjectDictionary{}));
  const std::size_t sent = host->hostRequests.size();
  got = custom(*host, {{"Do", "WriteSettings"}, {"Domain", ""}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(got),
            (std::pair<std::string, std::int64_t>{"ConfigProfilePluginDomain", -50}));
  EXPECT_EQ(host->hostRequests.size(), sent);  // nothing asked without a domain

  // Privileged requests: the inner response comes back; an empty request is not sent at all.
  got = custom(*host, {{"Do", "Priv"}});
  EXPECT_EQ(*got.find("Success"), Object(true));
  // ExampleHost wraps the inner request under "Echo", so this value has made the whole trip: to
  // the host as InnerRequest and back as InnerResponse.
  EXPECT_EQ(*got.find("Response"),
            Object(ObjectDictionary{{"Echo", ObjectDictionary{{"Question", 42}}}}));
  EXPECT_EQ(host->hostRequests.back(),
            (ObjectDictionary{{"Command", "hostPrivRequest"},
                              {"InnerRequest", ObjectDictionary{{"Question", 42}}}}));
  const std::size_t before = host->hostRequests.size();
  got = custom(*host, {{"Do", "PrivEmpty"}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  // As nothing was sent, there is neither an error nor a response to report, and the caller's
  // output variables must keep what they held.
  EXPECT_EQ(*got.find("ErrorUntouched"), Object(true));
  EXPECT_EQ(*got.find("ResponseUntouched"), Object(true));
  EXPECT_EQ(host->hostRequests.size(), before);
}

// Takes one connection through three ways a host can fail to answer. Each must give its own error
// code, and the connection has to stay usable for the next. The answer mode is changed only
// between requests, when no host call is under way.
TEST_F(DomainService, AHostThatDoesNotAnswerIsAConnectionErrorNotAHang) {
  startPlugin("full");
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  // The host lets the reply go: the plug-in hears so at once.
  host->answer = ExampleHost::Answer::DropReply;
  ObjectDictionary got = custom(*host, {{"Do", "GetProfiles"}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(got),
            (std::pair<std::string, std::int64_t>{std::string(kQBServiceConnectionErrorDomain),
                                                  kQBServiceConnectionNoReply}));
  EXPECT_EQ(*got.find("Identifiers"), Object(ObjectArray{}));  // filled with what arrived

  // The host keeps the reply and never answers: the plug-in gives up after its timeout, answers
  // the request it was serving, and goes on serving.
  host->answer = ExampleHost::Answer::Silent;
  // Unlike a dropped reply, a kept one gives the plug-in no sign that no answer will come, so only
  // a timeout can end the wait. 300 ms keeps the test short.
  got = custom(*host, {{"Do", "GetProfiles"}, {"TimeoutMs", 300}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(got),
            (std::pair<std::string, std::int64_t>{std::string(kQBServiceConnectionErrorDomain),
                                                  kQBServiceConnectionTimedOut}));
  EXPECT_TRUE(
      waitForLog("Error in -[QBProfileDomainServiceConnectionHandler "
                 "hostGetProfiles:forDevice:withPayloadTypes:ignoringProfile:error:]: "))
      << readLog();
  host->answer = ExampleHost::Answer::Normal;
  // A further request on the same connection shows that the timeout ended only the host call, and
  // that its outcome was kept.
  EXPECT_TRUE(custom(*host, {{"Do", "LastOutcome"}}).contains("Success"));

  // An answer holding a class the host interface does not admit never reaches the plug-in.
  host->answer = ExampleHost::Answer::Forbidden;
  // The scripted answer claims success but holds a set. The plug-in must report a refusal, so the
  // claimed success may not count.
  got = custom(*host, {{"Do", "GetProfiles"}});
  EXPECT_EQ(*got.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(got),
            (std::pair<std::string, std::int64_t>{std::string(kQBServiceConnectionErrorDomain),
                                                  kQBServiceConnectionReplyRefused}));
}

// A host that does not play by the rules, speaking raw frames: what it sends is refused, and the
// service goes on serving everyone else.
TEST_F(DomainService, RefusesFramesOutsideTheInterfaceAndDropsAPeerThatSendsGarbage) {
  namespace pc = qb::platform::connection;
  startPlugin("full");
  auto raw = pc::connectToService(kServiceName, pc::LookupForm::Ordinary);
  ASSERT_EQ(raw.error, 0);
  // Encodes and sends one frame by hand, bypassing the checks a normal connection makes on the
  // host side, so that the plug-in's own checks are what is tested.
  auto call = [&](std::string selector, Object argument, std::uint64_t id) {
    pc::Frame frame;
    frame.selector = std::move(selector);
    frame.id = id;
    auto archived = qb::archive::archivedDataWithRootObject(argument);
    ASSERT_TRUE(archived.has_value());
    frame.arguments.emplace_back(std::move(*archived));
    auto bytes = pc::encodeFrame(frame);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(pc::sendFrameBytes(raw.connection.get(), *bytes), 0);
  };
  // Reads the next frame and gives its failure status without comparing ids, so each call must be
  // followed by its own replyFailure before another is sent. The wait is limited to 5 seconds, so
  // a silent plug-in fails the test and does not hang it.
  auto replyFailure = [&]() {
    EXPECT_EQ(pc::waitReadable(raw.connection.get(), 5000), 1);
    auto bytes = pc::receiveFrameBytes(raw.connection.get());
    EXPECT_TRUE(bytes.has_value());
    auto frame = bytes ? pc::decodeFrame(*bytes) : qb::Unexpected(pc::FrameError{"none"});
    EXPECT_TRUE(frame.has_value());
    // None is also what a served request gives, but a frame that failed to decode has already
    // failed the expectation above.
    return frame ? frame->failure : pc::ReplyFailure::None;
  };
  // A set is no admitted class; an error is not either; an unknown operation is not exported.
  call(std::string(kQBProcessRequestSelector),
       Object(ObjectDictionary{{"Command", "Delegate:ValidatePayload"},
                               {"Extra", qb::archive::ObjectSet{"a"}}}),
       1);
  // The set is nested inside an otherwise valid request, so the check has to look through the
  // whole argument and not only at its outermost class.
  EXPECT_EQ(replyFailure(), pc::ReplyFailure::ArgumentsRefused);
  call(std::string(kQBProcessRequestSelector), Object(JXError("D", 1)), 2);
  EXPECT_EQ(replyFailure(), pc::ReplyFailure::ArgumentsRefused);
  call("processHostRequest:reply:", Object(ObjectDictionary{}), 3);
  EXPECT_EQ(replyFailure(), pc::ReplyFailure::UnknownSelector);
  // The admitted form of the same request is served on the same connection.
  call(std::string(kQBProcessRequestSelector),
       Object(ObjectDictionary{{"Command", "Delegate:ValidatePayload"}}), 4);
  // The three refusals before this one must have left the connection open.
  EXPECT_EQ(replyFailure(), pc::ReplyFailure::None);

  // Garbage ends the connection; nobody else notices.
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a',
                               'm', 'e', '!', 0,   0,   0,   0,   0};
  // Sent directly to the socket, with no frame encoding. MSG_NOSIGNAL turns a peer that has
  // already closed into an error result, where SIGPIPE would end the test program.
  ASSERT_EQ(::send(raw.connection.get(), junk, sizeof(junk), MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(junk)));
  // A closed connection also counts as readable, so this wait ends when the plug-in hangs up, and
  // the read that follows then reports the close.
  EXPECT_EQ(pc::waitReadable(raw.connection.get(), 5000), 1);
  auto closed = pc::receiveFrameBytes(raw.connection.get());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().status, pc::ReceiveStatus::Closed);
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->query({}).has_value());
}

// The host program needs its own entitlement, because it must be admitted before it can die in the
// middle of a request.
TEST_F(DomainService, SurvivesAHostThatDiesMidRequest) {
  grant("host.plist", QUORBIS_EXAMPLE_HOST, true);
  startPlugin("full");
  // The host program exits the moment the plug-in asks it for profiles.
  EXPECT_EQ(runHostProgram("die"), 0);
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  // The host that made the request is gone and cannot be told how it ended, so a new host asks for
  // the outcome the plug-in kept. Interrupted, and not NoReply, shows that the plug-in noticed the
  // loss of the connection itself.
  ObjectDictionary last = custom(*host, {{"Do", "LastOutcome"}});
  EXPECT_EQ(*last.find("Success"), Object(false));
  EXPECT_EQ(outcomeError(last),
            (std::pair<std::string, std::int64_t>{std::string(kQBServiceConnectionErrorDomain),
                                                  kQBServiceConnectionInterrupted}));
  EXPECT_TRUE(waitForLog("Error in -[QBProfileDomainServiceConnectionHandler hostGetProfiles"));
}

// ---- Admission --------------------------------------------------------------------------------

TEST_F(DomainService, RefusesAHostWithoutTheEntitlement) {
  startPlugin("full");
  const std::string line = "Entitlement: " + std::string(kHostEntitlement) +
                           " missing from caller: " + QUORBIS_EXAMPLE_HOST;
  // Not registered at all, then registered with the entitlement false.
  EXPECT_EQ(runHostProgram("capabilities"), 3);
  EXPECT_TRUE(waitForLog(line)) << readLog();
  grant("host.plist", QUORBIS_EXAMPLE_HOST, false);
  // The first refusal left the very line awaited below, so without emptying the log the second
  // wait would succeed at once and prove nothing.
  std::ofstream(log_, std::ios::trunc).close();  // the plug-in appends to what is left
  EXPECT_EQ(runHostProgram("capabilities"), 3);
  EXPECT_TRUE(waitForLog(line)) << readLog();
  // An entitled host is served as before.
  auto host = connectHost();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->query({}).has_value());
  // And the same program, once entitled, is too.
  grant("host.plist", QUORBIS_EXAMPLE_HOST, true);
  EXPECT_EQ(runHostProgram("capabilities"), 0);
}

// Two attempts show that the refusal is repeated for each new connection and that the first one
// does not stop the service from accepting more.
TEST_F(DomainService, RefusesEveryHostWhenTheHandlerClassIsOfTheWrongKind) {
  startPlugin("wrong-class");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto host = connectHost();
    ASSERT_NE(host, nullptr);
    // Connecting succeeds even here. The refusal reaches the host as a connection error on its
    // first call, not as an error reply from a handler.
    auto reply = host->query({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().domain(), kQBServiceConnectionErrorDomain);
  }
  EXPECT_TRUE(waitForLog("QBProfileDomainServiceConnectionHandler is not of appropriate class"))
      << readLog();
  EXPECT_EQ(::kill(plugin_, 0), 0);  // the service goes on
}

}  // namespace
