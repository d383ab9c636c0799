/*
 * Checks how results and errors are made fit to leave the process, and how they are read back. A
 * reply dictionary carries a success flag and, on failure, a reduced error dictionary; one
 * function writes both entries, one reads them and one copies them to another reply. Values that
 * cannot travel are either replaced by marked text (cleaning) or left out by class (stripping).
 * Archiving first tries the error as it is and falls back on stripping, and the log capture shows
 * which way was taken.
 */
#include <quorbis/plugins/ResultTransfer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/SystemLog.h"

namespace {

using qb::archive::ClassList;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::archive::ObjectSet;
using qb::archive::Url;
using qb::platform::LogCapture;
using qb::platform::SystemLogType;

const Object* entry(const ObjectDictionary& d, std::string_view key) { return d.find(key); }

// A missing error entry, or one that is no dictionary, reads as an empty dictionary. That fallback
// is static because the function returns a reference, which must outlive the call.
const ObjectDictionary& errorDictionaryOf(const ObjectDictionary& reply) {
  const Object* e = reply.find(kQBKOVIErrorKey);
  static const ObjectDictionary none;
  return e != nullptr && e->asDictionary() != nullptr ? *e->asDictionary() : none;
}

// The fixed domain and code reappear in the log texts expected below as
// ConfigProfilePluginDomain:-319.
JXError errorWith(ObjectDictionary info, std::shared_ptr<const JXError> cause = nullptr) {
  return JXError::withObjectUserInfo("ConfigProfilePluginDomain", -319, info, std::move(cause));
}

TEST(ResultTransfer, StatusEntriesTravelAndComeBack) {
  const auto cause = std::make_shared<const JXError>("Inner", 5);
  const JXError error = errorWith(
      ObjectDictionary{{"JXLocalizedDescription", "install failed"},
                       {"where", Url{"file:///x"}},
                       {"nothing", Object()},
                       {HXErrorFailingAddressPeerTrustKey, Object::opaque("HXTrust", "<trust>")},
                       {HXErrorPeerCertificateChainKey, Object(ObjectArray{Object("cert")})},
                       {HXErrorClientCertificateChainKey, "chain"}},
      cause);
  // The unrelated entry is there to show that setting the status adds to a reply and does not
  // rebuild it.
  ObjectDictionary reply{{"result", 1}};
  QB_SetKOVISuccess(reply, false, &error);
  EXPECT_EQ(*entry(reply, kQBKOVISuccessKey), Object(false));
  const ObjectDictionary& sent = errorDictionaryOf(reply);
  EXPECT_EQ(*entry(sent, "domain"), Object("ConfigProfilePluginDomain"));
  EXPECT_EQ(*entry(sent, "code"), Object(-319));
  // The trust, the chains and the underlying error stay behind; the rest goes as it is.
  EXPECT_EQ(*entry(sent, "userInfo"),
            Object(ObjectDictionary{{"JXLocalizedDescription", "install failed"},
                                    {"where", Url{"file:///x"}},
                                    {"nothing", Object()}}));

  std::optional<JXError> received;
  EXPECT_FALSE(QB_GetKOVISuccess(reply, &received));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->domain(), "ConfigProfilePluginDomain");
  EXPECT_EQ(received->code(), -319);
  EXPECT_EQ(received->localizedDescription(), "install failed");
  // The cause was dropped on sending, so the receiver cannot recover it.
  EXPECT_EQ(received->underlyingError(), nullptr);
  EXPECT_EQ(*received->objectUserInfo().find("where"), Object(Url{"file:///x"}));

  // Passing on a reply copies both entries; success without an error removes "__Error__".
  ObjectDictionary forwarded{{kQBKOVIErrorKey, "stale"}};
  // The destination already holds a stale error, which has to be overwritten by the one from the
  // source.
  QB_TransferKOVISuccess(forwarded, reply);
  EXPECT_EQ(*entry(forwarded, kQBKOVIErrorKey), *entry(reply, kQBKOVIErrorKey));
  QB_SetKOVISuccess(reply, true, nullptr);
  EXPECT_FALSE(reply.contains(kQBKOVIErrorKey));
  EXPECT_EQ(*entry(reply, "result"), Object(1));
  // The source no longer has an error, so the transfer must also delete the one copied earlier.
  // Otherwise the forwarded reply would claim success and carry an error at once.
  QB_TransferKOVISuccess(forwarded, reply);
  EXPECT_FALSE(forwarded.contains(kQBKOVIErrorKey));
  EXPECT_EQ(*entry(forwarded, kQBKOVISuccessKey), Object(true));

  // Success leaves the caller's slot as it was, so a caller reusing a slot must look at the return
  // value first. A failure without a usable error empties the slot instead, as a later test shows.
  std::optional<JXError> untouched = JXError("Kept", 1);
  EXPECT_TRUE(QB_GetKOVISuccess(reply, &untouched));
  EXPECT_EQ(untouched->domain(), "Kept");
  EXPECT_TRUE(QB_GetKOVISuccess(reply, nullptr));
}

TEST(ResultTransfer, UserInfoEntriesDecideWhetherUserInfoIsSent) {
  ObjectDictionary reply;
  const JXError bare("D", 1);
  QB_SetKOVISuccess(reply, false, &bare);
  // An error without user info sends no such key at all, rather than an empty dictionary.
  EXPECT_FALSE(errorDictionaryOf(reply).contains("userInfo"));

  // An underlying error is an entry of the user info; once it is removed nothing is left.
  const JXError onlyCause("D", 1, {}, std::make_shared<const JXError>("C", 2));
  QB_SetKOVISuccess(reply, false, &onlyCause);
  // Whether the key is sent is decided before entries are removed, so the receiver gets an empty
  // dictionary here and not a missing key.
  EXPECT_EQ(*entry(errorDictionaryOf(reply), "userInfo"), Object(ObjectDictionary{}));
}

TEST(ResultTransfer, FailedRepliesWithoutAUsableDomainGiveNoError) {
  // Most rows have no success entry, and its absence reads as failure. The last row has the number
  // 0 there, which reads as false too.
  const ObjectDictionary replies[] = {
      {},
      {{kQBKOVIErrorKey, Object(ObjectDictionary{{"domain", ""}, {"code", 4}})}},
      {{kQBKOVIErrorKey, Object(ObjectDictionary{{"domain", 3}, {"code", 4}})}},
      {{kQBKOVIErrorKey, "not a dictionary"}},
      {{kQBKOVISuccessKey, 0}, {kQBKOVIErrorKey, Object(ObjectDictionary{{"code", 4}})}},
  };
  for (const ObjectDictionary& reply : replies) {
    // Filled beforehand to prove that the call empties the slot and does not leave an earlier
    // error to be taken for this one.
    std::optional<JXError> slot = JXError("Stale", 9);
    EXPECT_FALSE(QB_GetKOVISuccess(reply, &slot));
    EXPECT_FALSE(slot);
  }
  // A code of another kind is read for its integer value; a user info of another kind is none.
  const ObjectDictionary odd{
      {kQBKOVIErrorKey,
       Object(ObjectDictionary{{"domain", "D"}, {"code", -7.9}, {"userInfo", "text"}})}};
  std::optional<JXError> slot;
  EXPECT_FALSE(QB_GetKOVISuccess(odd, &slot));
  ASSERT_TRUE(slot);
  // The fraction is cut off towards zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(slot->code(), -7);
  EXPECT_TRUE(slot->userInfo().empty());
}

// A value that cannot travel becomes the marker followed by its description, and its key gets a
// prefix so that a reader can tell it was altered. Nulls, dates and URLs pass unchanged.
TEST(ResultTransfer, CleaningReplacesWhatCannotTravelAndRenamesItsEntries) {
  const Object trust = Object::opaque("HXTrust", "<HXTrust 0x1>");
  const ObjectDictionary info{
      {"trust", trust},
      {"nested", Object(ObjectDictionary{{"inner", trust}, {"fine", 1}})},
      {"plain", Object(ObjectDictionary{{"a", Object(ObjectArray{Object(1), Object()})}})},
      {"list", Object(ObjectArray{Object("s"), Object(ObjectSet{Object(2)})})},
      {"date", qb::plist::Date{1.5}},
      {"url", Url{"https://x"}},
      {"error", JXError("E", 3)},
  };
  const Object original(info);
  auto cleaned = CleanHXErrorUserInfoValueForKOVI(&original);
  ASSERT_TRUE(cleaned);
  const std::string marker = "<CLEANED_FOR_KOVI>";
  // Renaming follows changes upwards through the dictionaries. In "list" the set turns into text
  // inside the array, which has no key of its own, so the key of the whole list is renamed. In
  // "plain" nothing changed at any depth, so both of its keys stay.
  const Object want(ObjectDictionary{
      {"CLEANED_FOR_KOVI_trust", marker + "<HXTrust 0x1>"},
      // The inner entry changed, so both it and the entry holding it are renamed.
      {"CLEANED_FOR_KOVI_nested",
       Object(ObjectDictionary{{"CLEANED_FOR_KOVI_inner", marker + "<HXTrust 0x1>"}, {"fine", 1}})},
      {"plain", Object(ObjectDictionary{{"a", Object(ObjectArray{Object(1), Object()})}})},
      {"CLEANED_FOR_KOVI_list",
       Object(
           ObjectArray{Object("s"), Object(marker + Object(ObjectSet{Object(2)}).description())})},
      {"date", qb::plist::Date{1.5}},
      {"url", Url{"https://x"}},
      {"CLEANED_FOR_KOVI_error", marker + Object(JXError("E", 3)).description()},
  });
  EXPECT_EQ(*cleaned, Object(want));
  EXPECT_FALSE(CleanHXErrorUserInfoValueForKOVI(nullptr));
  const Object url(Url{"u"});
  // A value that needs no cleaning also comes back unchanged when it is passed on its own, outside
  // a dictionary.
  EXPECT_EQ(*CleanHXErrorUserInfoValueForKOVI(&url), url);
}

// Unlike cleaning, stripping keeps only objects of the listed classes and leaves no trace in the
// result. The names of what was left out go to the optional third argument.
TEST(ResultTransfer, StrippingLeavesOutOtherClassesAndNamesThem) {
  const ClassList strings = {&ObjectClass::string(), &ObjectClass::array()};
  std::vector<std::string> names;
  const Object list(ObjectArray{Object("keep"), Object(ObjectSet{Object("x")})});
  // The array shrinks from two elements to one; no placeholder marks where the set was.
  EXPECT_EQ(*StripObjectsNotOfType(&list, strings, &names), Object(ObjectArray{Object("keep")}));
  EXPECT_EQ(names, std::vector<std::string>{"set"});

  names.clear();
  const Object set(ObjectSet{Object(1)});
  // When the outermost object itself is of another class there is nothing to return, but its class
  // is still named.
  EXPECT_FALSE(StripObjectsNotOfType(&set, strings, &names));
  EXPECT_EQ(names, std::vector<std::string>{"set"});
  EXPECT_FALSE(StripObjectsNotOfType(nullptr, strings, nullptr));

  // Errors keep domain and code; the user info and the chain below are stripped the same way.
  const auto cause = std::make_shared<const JXError>(
      JXError::withObjectUserInfo("C", 2, ObjectDictionary{{"n", Object()}, {"ok", 1}}));
  const Object error(JXError::withObjectUserInfo(
      "D", 1,
      ObjectDictionary{{"trust", Object::opaque("HXTrust", "t")},
                       {"d", Object(ObjectDictionary{{"s", ObjectSet{}}, {"u", Url{"x"}}})}},
      cause));
  names.clear();
  auto stripped = StripObjectsNotOfType(&error, qb::archive::errorArchiveClasses(), &names);
  ASSERT_TRUE(stripped && stripped->asError());
  const JXError& result = *stripped->asError();
  EXPECT_EQ(result.domain(), "D");
  EXPECT_EQ(result.code(), 1);
  ObjectDictionary info = result.objectUserInfo();
  // The cause also appears as an entry of the user info, so it is taken out before comparing the
  // error's own entries. It is checked separately below.
  info.erase(JXUnderlyingErrorKey);
  EXPECT_EQ(info, (ObjectDictionary{{"d", Object(ObjectDictionary{{"u", Url{"x"}}})}}));
  ASSERT_NE(result.underlyingError(), nullptr);
  EXPECT_EQ(result.underlyingError()->objectUserInfo(), (ObjectDictionary{{"ok", 1}}));
  // The outer error's classes come before those of its cause. An empty object counts as the class
  // "null".
  EXPECT_EQ(names, (std::vector<std::string>{"HXTrust", "set", "null"}));
}

TEST(ResultTransfer, AnArchivableErrorIsArchivedAsItIsAndQuietly) {
  const JXError error = errorWith(
      ObjectDictionary{{"JXLocalizedDescription", "text"},
                       {"where", Url{"file:///a"}},
                       {"params", Object(ObjectArray{Object(1), Object(qb::plist::Data())})}},
      std::make_shared<const JXError>("Inner", 5));
  LogCapture capture;
  auto bytes = QB_ArchiveHXError(&error);
  ASSERT_TRUE(bytes);
  // Silence shows that the first attempt succeeded, because the fallback writes debug records.
  EXPECT_TRUE(capture.records().empty());
  // Naming the error class alone is enough, although the user info also holds a URL, an array and
  // data.
  auto back = QB_UnarchiveSecureObject(*bytes, {&ObjectClass::error()});
  ASSERT_TRUE(back && back->asError());
  EXPECT_EQ(*back->asError(), error);
  EXPECT_FALSE(QB_ArchiveHXError(nullptr));
}

TEST(ResultTransfer, AnErrorThatCannotBeArchivedIsStrippedSoThatItDecodes) {
  // Puts unarchivable values at three depths: directly in the user info, inside a list, and in the
  // user info of the cause. The order of the class names in the log follows this layout.
  const JXError error =
      errorWith(ObjectDictionary{{"JXLocalizedDescription", "text"},
                                 {"trust", Object::opaque("HXTrust", "t")},
                                 {"members", ObjectSet{Object(1)}},
                                 {"list", Object(ObjectArray{Object("a"), Object()})}},
                std::make_shared<const JXError>(JXError::withObjectUserInfo(
                    "Inner", 5, ObjectDictionary{{"peer", Object::opaque("HXPeer", "p")}})));
  LogCapture capture;
  auto bytes = QB_ArchiveHXError(&error);
  ASSERT_TRUE(bytes);
  // Both messages are at debug level, because the caller still gets a usable archive.
  EXPECT_TRUE(
      capture.contains("Archiving original HXError (ConfigProfilePluginDomain:-319) failed: ",
                       SystemLogType::Debug));
  EXPECT_TRUE(capture.contains(
      "Archiving of HXError (ConfigProfilePluginDomain:-319) stripped classes: HXTrust, set, null, "
      "HXPeer",
      SystemLogType::Debug));
  auto back = QB_UnarchiveSecureObject(*bytes, {&ObjectClass::error()});
  ASSERT_TRUE(back && back->asError());
  const JXError& decoded = *back->asError();
  EXPECT_EQ(decoded.localizedDescription(), "text");
  // Only the null inside the list is lost. The list itself and its text survive.
  EXPECT_EQ(*decoded.objectUserInfo().find("list"), Object(ObjectArray{Object("a")}));
  EXPECT_FALSE(decoded.objectUserInfo().contains("trust"));
  // The cause stays in the chain even though its single entry was stripped.
  ASSERT_NE(decoded.underlyingError(), nullptr);
  EXPECT_EQ(decoded.underlyingError()->domain(), "Inner");

  // Text that no archive can hold fails even after stripping, loudly.
  const JXError broken = errorWith(ObjectDictionary{{"bad", std::string("\xc3")}});
  capture.clear();
  EXPECT_FALSE(QB_ArchiveHXError(&broken));
  EXPECT_TRUE(
      capture.contains("Archiving HXError (ConfigProfilePluginDomain:-319) failed even "
                       "after cleaning: ",
                       SystemLogType::Error));
}

TEST(ResultTransfer, TheSecureUnarchiverHonoursTheCallsClasses) {
  LogCapture capture;
  // Empty input gives no object and no log record, unlike damaged input below.
  EXPECT_FALSE(QB_UnarchiveSecureObject({}, {&ObjectClass::string()}));
  EXPECT_TRUE(capture.records().empty());
  // Begins like a binary property list but breaks off right after the header, so the failure comes
  // from reading the contents.
  const std::vector<std::uint8_t> garbage = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1};
  EXPECT_FALSE(QB_UnarchiveSecureObject(garbage, {&ObjectClass::string()}));
  EXPECT_TRUE(capture.contains("Unable to allocate HXKeyedUnarchiver: ", SystemLogType::Error));

  const JXError error("D", 1);
  const auto bytes = *QB_ArchiveHXError(&error);
  // The error class itself has to be listed; listing classes that may occur inside an error does
  // not admit the error.
  EXPECT_FALSE(
      QB_UnarchiveSecureObject(bytes, {&ObjectClass::string(), &ObjectClass::dictionary()}));
  // An empty class list admits nothing; it does not mean that all classes are allowed.
  EXPECT_FALSE(QB_UnarchiveSecureObject(bytes, {}));
  EXPECT_TRUE(QB_UnarchiveSecureObject(bytes, {&ObjectClass::string(), &ObjectClass::error()}));
}

}  // namespace
