// Keyed archives are outside bytes: plug-in services and the agent send them. Whatever the bytes,
// decoding either refuses them with a reason or gives an object made only of classes the call
// allowed, which archives again and reads back equal, the second archive being a fixed point.
// A profile read from the bytes archives again and reads back with the same archiver dictionary.
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>

#include "FuzzCheck.h"
#include "foundation/archive/KeyedArchive.h"
#include "platform/log/SystemLog.h"

namespace {

using qb::archive::ClassList;
using qb::archive::Object;
using qb::archive::ObjectClass;

// ClassList entries are pointers compared through isKindOf, so the class is a function-local
// static: its address stays valid for every list that names it.
const ObjectClass& widgetClass() {
  static const ObjectClass c(
      "Widget", {&ObjectClass::string(), &ObjectClass::number(), &ObjectClass::array()});
  return c;
}

// One match is enough, and an empty list allows nothing because any_of over no elements is false.
bool allows(const ClassList& list, const Object& object) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ObjectClass* c) { return object.isKindOf(*c); });
}

// Every object of the tree is an instance of the list in effect where it stands.
bool onlyAllowed(const Object& object, const ClassList& list) {
  if (!allows(list, object)) return false;
  if (const auto* array = object.asArray()) {
    // Containers hand their own list down unchanged. Under the string, number, array and
    // dictionary list, a date inside an array fails even though the array itself passes; an empty
    // array passes.
    return std::all_of(array->begin(), array->end(),
                       [&](const Object& o) { return onlyAllowed(o, list); });
  }
  if (const auto* set = object.asSet()) {
    return std::all_of(set->begin(), set->end(),
                       [&](const Object& o) { return onlyAllowed(o, list); });
  }
  if (const auto* dictionary = object.asDictionary()) {
    // Only the values are judged; the keys are not checked against the list.
    return std::all_of(dictionary->begin(), dictionary->end(),
                       [&](const auto& e) { return onlyAllowed(e.value, list); });
  }
  if (const JXError* error = object.asError()) {
    for (const auto& e : error->objectUserInfo()) {
      // The list changes here: user info answers to errorArchiveClasses(), not to the caller's
      // list, so an error decoded under the error-only list may hold values of other classes.
      if (!onlyAllowed(e.value, qb::archive::errorArchiveClasses())) return false;
    }
    return true;
  }
  if (const auto* coded = object.asCoded()) {
    for (const auto& e : coded->fields) {
      // Fields answer to their own class's member list in the same way, which lets the Widget-only
      // list accept a Widget with a string in it.
      if (!onlyAllowed(e.value, coded->objectClass->memberClasses())) return false;
    }
    return true;
  }
  return true;
}

// Entry 0 has to stay the widest list, since the entry point uses it alone when the bytes do not
// open. The two single-class lists exercise the change of list inside errors and coded objects.
const std::vector<ClassList>& allowLists() {
  static const std::vector<ClassList> lists = {
      {&ObjectClass::null(), &ObjectClass::string(), &ObjectClass::number(), &ObjectClass::data(),
       &ObjectClass::date(), &ObjectClass::url(), &ObjectClass::array(), &ObjectClass::dictionary(),
       &ObjectClass::set(), &ObjectClass::error(), &widgetClass(), &QBProfile::archiveClass()},
      {&ObjectClass::string(), &ObjectClass::number(), &ObjectClass::array(),
       &ObjectClass::dictionary()},
      {&ObjectClass::error()},
      {&widgetClass()},
  };
  return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::platform::LogCapture quiet;
  const std::span<const std::uint8_t> bytes(data, size);

  auto unarchiver = qb::archive::KeyedUnarchiver::open(bytes);
  if (!unarchiver) {
    QB_FUZZ_CHECK(!unarchiver.error().message.empty());
    // The one-call form must refuse too, even with the widest list.
    QB_FUZZ_CHECK(!QB_UnarchiveSecureObject(bytes, allowLists()[0]));
    return 0;
  }
  for (const ClassList& allowed : allowLists()) {
    // One unarchiver serves all the lists in turn, so a decode must leave nothing behind that
    // alters the next.
    auto decoded = unarchiver.value().decodeRootObject(allowed);
    if (!decoded) {
      QB_FUZZ_CHECK(!decoded.error().message.empty());
      continue;
    }
    QB_FUZZ_CHECK(onlyAllowed(decoded.value(), allowed));
    QB_FUZZ_CHECK(QB_UnarchiveSecureObject(bytes, allowed) == decoded.value());

    auto first = qb::archive::archivedDataWithRootObject(decoded.value());
    QB_FUZZ_CHECK(first.has_value());
    auto reopened = qb::archive::KeyedUnarchiver::open(first.value());
    QB_FUZZ_CHECK(reopened.has_value());
    auto again = reopened.value().decodeRootObject(allowed);
    // Objects are compared here, not bytes, as the input may encode the same object differently
    // from the archiver.
    QB_FUZZ_CHECK(again.has_value() && again.value() == decoded.value());
    auto second = qb::archive::archivedDataWithRootObject(again.value());
    QB_FUZZ_CHECK(second.has_value());
    auto third =
        qb::archive::archivedDataWithRootObject(qb::archive::KeyedUnarchiver::open(second.value())
                                                    .value()
                                                    .decodeRootObject(allowed)
                                                    .value());
    // Bytes must match only from the second archive on; the first is never compared with it.
    QB_FUZZ_CHECK(third.has_value() && third.value() == second.value());
  }

  // Reached whenever the bytes open as an archive, even if every list above refused the root
  // object.
  if (auto profile = QBProfile::profileFromArchivedData(bytes)) {
    auto archived = profile->archivedData();
    QB_FUZZ_CHECK(archived.has_value());
    auto back = QBProfile::profileFromArchivedData(*archived);
    QB_FUZZ_CHECK(back != nullptr);
    QB_FUZZ_CHECK(back->dictionaryForArchiver() == profile->dictionaryForArchiver());
  }
  return 0;
}
