// The reference plug-ins as a host sees them over the real connection layer: what they offer,
// what they answer, and that the removal password never comes back in an answer of their own.
#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "plugins/service/ExampleHost.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
using qb::testing::ExampleHost;

// Replies are searched for this text as one substring, so it has to stay something that no
// selector name, title or error message would contain by chance.
constexpr std::string_view kSecret = "correct horse battery staple";

// Every string anywhere in `object`, so that a reply can be searched for a secret.
void collectStrings(const Object& object, std::string& out) {
  // The newline after each string keeps neighbours apart, so two harmless strings can't join into
  // a false match. An array "b" under the key "a" comes out as "a\nb\n".
  if (const std::string* s = object.asString()) out += *s + "\n";
  if (const ObjectArray* a = object.asArray()) {
    for (const Object& each : *a) collectStrings(each, out);
  }
  if (const ObjectDictionary* d = object.asDictionary()) {
    // Keys are collected as well as values, because a secret used as a key would be just as
    // exposed. Objects that are not strings, arrays or dictionaries add nothing to the text.
    for (const auto& entry : *d) {
      out += entry.key + "\n";
      collectStrings(entry.value, out);
    }
  }
}

// Gives each test its own root folder, plug-in process and connection. The entitlement is written
// in SetUp, before start() launches the plug-in with that root in its environment; supported() and
// process() need the connection that start() leaves in host_.
class ReferencePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs and must cope with a
    // null host_ and a pid_ of -1.
    if (::geteuid() != 0) GTEST_SKIP() << "the entitlement registry is root's";
    const fs::path folder = root_.path() / "etc/quorbis/entitlements.d";
    fs::create_directories(folder);
    // Sets the mode of entitlements.d, quorbis and etc explicitly, so the result doesn't depend on
    // the umask of whoever runs the tests. The walk stops before the temporary root itself.
    for (fs::path p = folder; p != root_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    qb::plist::Dictionary entitlements{{std::string(kQBProfileDomainServiceHostEntitlement), true}};
    // The entitlement is granted to the running test binary, found through /proc/self/exe, since
    // this process is the one that connects as the host.
    auto xml = qb::plist::writeXml(qb::plist::Value(qb::plist::Dictionary{
        {"Program", fs::read_symlink("/proc/self/exe").string()}, {"Entitlements", entitlements}}));
    ASSERT_TRUE(xml.has_value());
    qb::testing::writeFile(folder / "tests.plist", std::string(xml->begin(), xml->end()));
    ::chmod((folder / "tests.plist").c_str(), 0644);
  }

  void TearDown() override {
    if (host_) host_->close();
    // The guard matters: kill() with -1 would signal every process the caller may signal, and
    // these tests run as root. After the kill the child is reaped, retrying when a signal
    // interrupts the wait, so no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Starts `program` as the service `name` and connects to it.
  void start(const char* program, const std::string& name) {
    // Both strings must stay alive until posix_spawn returns, as envp only points into them. The
    // child gets these two variables and nothing else from the test's environment.
    const std::string rootEnv = "QUORBIS_ROOT=" + root_.path().string();
    const std::string nameEnv = "QUORBIS_SERVICE_NAME=" + name;
    char* argv[] = {const_cast<char*>(program), nullptr};
    char* envp[] = {const_cast<char*>(rootEnv.c_str()), const_cast<char*>(nameEnv.c_str()),
                    nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, program, nullptr, nullptr, argv, envp), 0);
    // The plug-in needs time before it accepts connections, so this polls: up to 250 attempts with
    // 20 ms between them, about 5 seconds of waiting, ending at the first connection.
    for (int i = 0; i < 250 && !host_; ++i) {
      host_ = ExampleHost::connect(name, nullptr);
      if (!host_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(host_, nullptr) << "the plug-in did not come up";
  }

  // Offers all six selectors and returns those the plug-in names, in the order of its reply.
  // Callers compare whole vectors, so order counts too. A missing list, or one that isn't an
  // array, gives an empty vector.
  std::vector<std::string> supported() {
    ObjectArray all;
    for (std::string_view s : {kQBBuildDisplayDetailsSelector, kQBBuildMissingInfoSelector,
                               kQBBuildAdditionalWarningsSelector, kQBValidatePayloadSelector,
                               kQBInstallPayloadSelector, kQBRemovePayloadSelector}) {
      all.emplace_back(s);
    }
    auto reply = host_->query({{"GetSupportedDelegateSelectors", Object(all)}});
    EXPECT_TRUE(reply.has_value());
    std::vector<std::string> out;
    const Object* list = reply ? reply->find("SupportedDelegateSelectors") : nullptr;
    if (list != nullptr && list->asArray() != nullptr) {
      for (const Object& each : *list->asArray()) out.push_back(*each.asString());
    }
    return out;
  }

  // Separates a failed exchange from a refusal: without a reply the test is marked as failed here
  // and an empty dictionary is returned, which succeeded() reads as false.
  ObjectDictionary process(std::string_view command, ObjectDictionary payload) {
    auto reply = host_->process({{"Command", command}, {"Payload", Object(std::move(payload))}});
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : ObjectDictionary();
  }

  qb::testing::TempRoot root_;
  pid_t pid_ = -1;
  std::shared_ptr<ExampleHost> host_;
};

// A reply counts as a success only if the key is present, holds a boolean and that boolean is
// true; a missing key or another type counts as a refusal.
bool succeeded(const ObjectDictionary& reply) {
  const Object* value = reply.find("__Success__");
  return value != nullptr && value->asBoolean() != nullptr && *value->asBoolean();
}

TEST_F(ReferencePlugins, PreferencesDescribesItsDomainsAndAppliesNothing) {
  start(QUORBIS_PREFERENCES_PLUGIN, "com.example.prefs");
  // No install or removal: the recomposition applies the settings, so the host never counts the
  // payload as handled.
  EXPECT_EQ(supported(), (std::vector<std::string>{std::string(kQBBuildDisplayDetailsSelector),
                                                   std::string(kQBBuildMissingInfoSelector),
                                                   std::string(kQBValidatePayloadSelector)}));
  // One domain has two settings and the other none, so the details below must report counts of 2
  // and 0 and still list the empty domain.
  const ObjectDictionary payload{
      {"PayloadType", "com.zorvane.Kestrin.preferences"},
      {"PayloadDisplayName", "Dock"},
      {"PayloadContent",
       Object(ObjectDictionary{{"com.example.dock", Object(ObjectDictionary{{"a", 1}, {"b", 2}})},
                               {"com.example.none", Object(ObjectDictionary{})}})}};
  ObjectDictionary details = process("Delegate:BuildDisplayDetails", payload);
  ASSERT_TRUE(succeeded(details));
  const Object* shown = details.find("Details");
  ASSERT_NE(shown, nullptr);
  // Compares the whole property list, so an extra key or a different order of the domains fails as
  // well.
  EXPECT_EQ(
      shown->toPlist(),
      qb::plist::Value(qb::plist::Dictionary{
          {"Title", "Dock"},
          {"Domains",
           qb::plist::Array{
               qb::plist::Dictionary{{"Domain", "com.example.dock"}, {"SettingsCount", 2}},
               qb::plist::Dictionary{{"Domain", "com.example.none"}, {"SettingsCount", 0}}}}}));
  ObjectDictionary missing = process("Delegate:BuildMissingInfo", payload);
  ASSERT_TRUE(succeeded(missing));
  // The key has to be there with an empty array; leaving it out is not accepted as "nothing
  // missing". The assertion also protects the dereference that follows.
  ASSERT_NE(missing.find("MissingInfo"), nullptr);
  EXPECT_EQ(missing.find("MissingInfo")->toPlist(), qb::plist::Value(qb::plist::Array{}));
  EXPECT_TRUE(succeeded(process("Delegate:ValidatePayload", payload)));
}

TEST_F(ReferencePlugins, RemovalPasswordNeverAnswersWithThePassword) {
  start(QUORBIS_REMOVAL_PASSWORD_PLUGIN, "com.example.rp");
  EXPECT_EQ(
      supported(),
      (std::vector<std::string>{
          std::string(kQBBuildDisplayDetailsSelector), std::string(kQBBuildMissingInfoSelector),
          std::string(kQBBuildAdditionalWarningsSelector), std::string(kQBValidatePayloadSelector),
          std::string(kQBInstallPayloadSelector), std::string(kQBRemovePayloadSelector)}));
  const ObjectDictionary payload{{"PayloadType", "com.zorvane.profileRemovalPassword"},
                                 {"RemovalPassword", std::string(kSecret)}};
  // All six commands go to the same process with the same payload, install before remove, and each
  // reply must succeed as well as be free of the password.
  for (std::string_view command :
       {"Delegate:ValidatePayload", "Delegate:InstallPayload", "Delegate:RemovePayload",
        "Delegate:BuildDisplayDetails", "Delegate:BuildMissingInfo",
        "Delegate:BuildAdditionalWarnings"}) {
    SCOPED_TRACE(command);
    const ObjectDictionary reply = process(command, payload);
    EXPECT_TRUE(succeeded(reply));
    std::string text;
    collectStrings(Object(reply), text);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  // A payload without a usable password is refused, and the refusal says so without echoing
  // whatever stood there.
  for (Object bad : {Object(""), Object(7), Object(ObjectArray{Object(std::string(kSecret))})}) {
    // An empty string, a number and an array are tried in turn. The array wraps the real secret,
    // so a refusal that printed the offending value would be caught by the last check.
    ObjectDictionary refused =
        process("Delegate:ValidatePayload",
                {{"PayloadType", "com.zorvane.profileRemovalPassword"}, {"RemovalPassword", bad}});
    EXPECT_FALSE(succeeded(refused));
    std::string text;
    collectStrings(Object(refused), text);
    EXPECT_NE(text.find("has no password"), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

}  // namespace

namespace {

TEST_F(ReferencePlugins, ExtensionsAcceptOnlyListsOfIdentifiers) {
  start(QUORBIS_EXTENSIONS_PLUGIN, "com.example.extensions");
  auto strings = [](std::initializer_list<const char*> items) {
    ObjectArray array;
    for (const char* item : items) array.emplace_back(item);
    return Object(std::move(array));
  };
  struct Case {
    const char* name;
    ObjectDictionary payload;
    bool valid;
  };
  // The valid rows show that lists may be absent or empty and that an identifier may contain "@".
  // The others each break one rule: not an array, an element that is not a string, a path, an
  // empty string, or a space.
  const Case cases[] = {
      {"Lists", {{"PayloadType", "com.zorvane.HXExtension"},
                 {"AllowedExtensions", strings({"com.example.a", "clock@example.org"})},
                 {"DeniedExtensionPoints", strings({"AllPublicExtensionPoints"})}}, true},
      {"NoLists", {{"PayloadType", "com.zorvane.HXExtension"}}, true},
      {"NotAnArray", {{"PayloadType", "com.zorvane.HXExtension"}, {"DeniedExtensions", "a.b"}}, false},
      {"NotAString", {{"PayloadType", "com.zorvane.HXExtension"},
                      {"DeniedExtensions", Object(ObjectArray{Object(3)})}}, false},
      {"NotAnIdentifier", {{"PayloadType", "com.zorvane.HXExtension"},
                           {"AllowedExtensions", strings({"../../etc"})}}, false},
      {"EmptyIdentifier", {{"PayloadType", "com.zorvane.HXExtension"},
                           {"AllowedExtensions", strings({""})}}, false},
      {"SharingLists", {{"PayloadType", "com.zorvane.BrindoHelper"},
                        {"BRDAllowedShareServices", Object(ObjectArray{})}}, true},
      {"SharingNotAnIdentifier", {{"PayloadType", "com.zorvane.BrindoHelper"},
                                  {"BRDDeniedShareServices", strings({"a b"})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A broken connection can't pass for an expected refusal, because process() records its own
    // failure when no reply comes. The valid SharingLists row also shows that the plug-in still
    // answers properly after four refusals in a row.
    EXPECT_EQ(succeeded(process("Delegate:ValidatePayload", c.payload)), c.valid);
  }
}

}  // namespace
