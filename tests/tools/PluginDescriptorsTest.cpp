/*
 * Checks how plug-in descriptors are read and which of them are accepted. One test parses single
 * descriptors from bytes, giving either typed fields or a text that says why not. The catalog
 * tests load a whole folder, where file modes, file names and earlier claims decide which plug-in
 * owns a payload type. Their fixture sets strict modes on the folder and its parents, so a test
 * that loosens one mode knows what caused the refusal. Log captures confirm the reason.
 */
#include "host/PluginDescriptors.h"

#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log/SystemLog.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::tools::PluginCatalog;

// EXPECT is used because ASSERT cannot return from a function that yields a value. A failed
// encoding is recorded and gives empty bytes.
std::vector<std::uint8_t> xmlOf(const Value& value) {
  auto xml = qb::plist::writeXml(value);
  EXPECT_TRUE(xml.has_value());
  return xml ? *xml : std::vector<std::uint8_t>();
}

// These three keys are enough for a valid descriptor, as the defaults check below shows. The tests
// add or spoil single keys from here.
Dictionary descriptor(std::string service, std::string program, Array types) {
  return Dictionary{{"ServiceName", std::move(service)},
                    {"Program", std::move(program)},
                    {"PayloadTypes", std::move(types)}};
}

TEST(PluginDescriptor, ReadsTheFieldsAndRefusesWhatIsNotADescriptor) {
  Dictionary full = descriptor("com.example.svc", "/usr/bin/true", Array{"com.example.a", "b"});
  full.set("Arguments", Array{"--x", "1"});
  // Timeouts are written in seconds and held in milliseconds, and both real and integer numbers
  // are accepted: 0.5 becomes 500 ms and 30 becomes 30000 ms.
  full.set("StartTimeout", 0.5);
  full.set("ReplyTimeout", 30);
  auto parsed = qb::tools::parsePluginDescriptor(xmlOf(Value(full)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->serviceName, "com.example.svc");
  EXPECT_EQ(parsed->program, "/usr/bin/true");
  EXPECT_EQ(parsed->arguments, (std::vector<std::string>{"--x", "1"}));
  EXPECT_EQ(parsed->payloadTypes, (std::vector<std::string>{"com.example.a", "b"}));
  EXPECT_EQ(parsed->startTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(parsed->replyTimeout, std::chrono::milliseconds(30000));

  auto defaults =
      qb::tools::parsePluginDescriptor(xmlOf(Value(descriptor("svc", "/bin/p", Array{"t"}))));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->startTimeout, qb::tools::kDefaultStartTimeout);
  EXPECT_TRUE(defaults->arguments.empty());

  // `why` is a fragment looked up in the refusal text, so the rest of the wording may change
  // without breaking the case.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string why;
  };
  // Starts from a valid descriptor and sets one key, so a refusal can only come from that key.
  auto with = [](std::string_view key, Value value) {
    Dictionary d = descriptor("svc", "/bin/p", Array{"t"});
    d.set(key, std::move(value));
    return xmlOf(Value(d));
  };
  const Case cases[] = {
      {"Garbage", qb::testing::bytesOf("not a plist <"), "not a property list"},
      {"Array", xmlOf(Value(Array{"x"})), "not a dictionary"},
      {"NoService", xmlOf(Value(Dictionary{{"Program", "/p"}, {"PayloadTypes", Array{"t"}}})),
       "ServiceName is missing"},
      {"ServiceWithSlash", with("ServiceName", "a/b"), "not a service name"},
      {"ServiceDotDot", with("ServiceName", ".."), "not a service name"},
      {"RelativeProgram", with("Program", "bin/p"), "not an absolute path"},
      {"NoTypes", with("PayloadTypes", Array{}), "PayloadTypes is empty"},
      {"TypeNotString", with("PayloadTypes", Array{"t", 3}), "non-empty string"},
      {"ArgumentsNotArray", with("Arguments", "--x"), "Arguments is not an array"},
      {"NegativeTimeout", with("StartTimeout", -1), "StartTimeout is out of range"},
      {"TimeoutText", with("ReplyTimeout", "soon"), "ReplyTimeout is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = qb::tools::parsePluginDescriptor(c.bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(c.why), std::string::npos) << refused.error();
  }
}

// Holds a plug-in folder under a temporary root. Every load reads the folder again, so a test may
// change files or modes between loads.
class PluginCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() / "etc/quorbis/plugins.d";
    fs::create_directories(folder_);
    // Walks from the plug-in folder up to and including the root, stopping at the root's parent.
    // The modes are set explicitly because those of new folders depend on the umask, and one that
    // others can write would make the catalog refuse everything.
    for (fs::path p = folder_; p != root_.path().parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
  }

  // The mode is set after writing, since the mode a new file gets depends on the umask. The path
  // is returned so that a test can link to the file.
  fs::path put(const std::string& name, const Dictionary& d, mode_t mode = 0644) {
    const fs::path path = folder_ / name;
    const auto bytes = xmlOf(Value(d));
    qb::testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
    ::chmod(path.c_str(), mode);
    return path;
  }

  qb::testing::TempRoot root_;
  fs::path folder_;
};

TEST_F(PluginCatalogTest, FindsOwnersAndLeavesOutWhatOthersCouldHaveWritten) {
  // A program only the super-user could have put there, and one anyone may rewrite.
  const fs::path trusted = root_.path() / "plugin";
  qb::testing::writeFile(trusted, "#!/bin/sh\n");
  ::chmod(trusted.c_str(), 0755);
  const fs::path writable = root_.path() / "writable-plugin";
  qb::testing::writeFile(writable, "#!/bin/sh\n");
  ::chmod(writable.c_str(), 0777);

  // Both descriptors claim type.b. The number in the file name decides: "10-first" comes ahead of
  // "20-second", which loses type.b but keeps type.c.
  put("10-first.plist", descriptor("svc.first", trusted, Array{"type.a", "type.b"}));
  put("20-second.plist", descriptor("svc.second", trusted, Array{"type.b", "type.c"}));
  put("30-others-writable.plist", descriptor("svc.gw", trusted, Array{"type.d"}), 0666);
  put("40-writable-program.plist", descriptor("svc.wp", writable, Array{"type.e"}));
  put("50-missing-program.plist", descriptor("svc.mp", "/no/such/program", Array{"type.f"}));
  put("notes.txt", descriptor("svc.txt", trusted, Array{"type.g"}));
  // The target's name does not end in ".plist", so it is not picked up by itself and the link is
  // the only way to type.h. That type has no owner below, which shows that a link is not followed.
  fs::create_symlink(put("60-target.plist.orig", descriptor("svc.ln", trusted, Array{"type.h"})),
                     folder_ / "60-link.plist");

  // The capture has to exist before the load, because the refusals are logged during it.
  qb::platform::LogCapture capture;
  const PluginCatalog catalog = PluginCatalog::load();
  ASSERT_NE(catalog.ownerOf("type.a"), nullptr);
  EXPECT_EQ(catalog.ownerOf("type.a")->serviceName, "svc.first");
  EXPECT_EQ(catalog.ownerOf("type.b")->serviceName, "svc.first");  // the first claim stands
  EXPECT_EQ(catalog.ownerOf("type.c")->serviceName, "svc.second");
  EXPECT_TRUE(capture.contains("type.b of 20-second.plist already belongs to another plug-in"));
  // type.z stands for the plain case: no descriptor names it at all.
  for (const char* refused : {"type.d", "type.e", "type.f", "type.g", "type.h", "type.z"}) {
    EXPECT_EQ(catalog.ownerOf(refused), nullptr) << refused;
  }
  EXPECT_TRUE(capture.contains("30-others-writable.plist ignored: writable by others"));
  EXPECT_TRUE(capture.contains("40-writable-program.plist ignored: its program"));
  EXPECT_TRUE(capture.contains("50-missing-program.plist ignored: its program"));
  // Two remain of the seven files and links in the folder, so a refused descriptor is left out
  // entirely and not kept without types.
  EXPECT_EQ(catalog.descriptors().size(), 2u);
}

TEST_F(PluginCatalogTest, AFolderOthersCanWriteGivesNoPlugins) {
  put("10.plist", descriptor("svc", "/bin/sh", Array{"type.a"}));
  // Loading once with strict modes proves the descriptor good, so the folder's mode alone explains
  // the refusal that follows.
  ASSERT_NE(PluginCatalog::load().ownerOf("type.a"), nullptr);
  ::chmod(folder_.c_str(), 0777);
  qb::platform::LogCapture capture;
  EXPECT_EQ(PluginCatalog::load().ownerOf("type.a"), nullptr);
  EXPECT_TRUE(capture.contains("plug-in descriptors in"));
  ::chmod(folder_.c_str(), 0755);

  fs::remove_all(folder_);
  // A second capture is needed because the first already holds the message about the writable
  // folder.
  qb::platform::LogCapture quiet;
  EXPECT_TRUE(PluginCatalog::load().descriptors().empty());
  EXPECT_TRUE(quiet.records().empty());  // no folder is no plug-ins, not a fault
}

}  // namespace
