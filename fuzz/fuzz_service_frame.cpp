// Service frames are outside bytes in both directions: a host sends them to a plug-in service and
// the service answers with them. Whatever the bytes, the record check and the frame decoder either
// refuse them with a reason or give a frame that encodes again and reads back equal (the second
// encoding a fixed point). Each argument of a decoded frame then either fails to decode or holds
// only the eight classes admitted on the plug-in service's messages, and archives again to an
// equal object.
#include <quorbis/plugins/QBProfileDomainService.h>

#include <algorithm>
#include <span>

#include "FuzzCheck.h"
#include "foundation/archive/KeyedArchive.h"
#include "platform/connection/Frame.h"
#include "platform/log/SystemLog.h"

namespace {

namespace pc = qb::platform::connection;
using qb::archive::Object;

bool admitted(const Object& object) {
  const auto& classes = qb::plugins::domainServiceMessageClasses();
  if (!std::any_of(classes.begin(), classes.end(),
                   [&](const qb::archive::ObjectClass* c) { return object.isKindOf(*c); })) {
    return false;
  }
  if (const auto* array = object.asArray()) {
    return std::all_of(array->begin(), array->end(), admitted);
  }
  if (const auto* dictionary = object.asDictionary()) {
    return std::all_of(dictionary->begin(), dictionary->end(),
                       [](const auto& entry) { return admitted(entry.value); });
  }
  return true;
}

void checkFrame(std::span<const std::uint8_t> bytes) {
  auto frame = pc::decodeFrame(bytes);
  if (!frame) {
    QB_FUZZ_CHECK(!frame.error().message.empty());
    return;
  }
  auto encoded = pc::encodeFrame(*frame);
  QB_FUZZ_CHECK(encoded.has_value());
  auto again = pc::decodeFrame(*encoded);
  QB_FUZZ_CHECK(again.has_value() && *again == *frame);
  auto fixed = pc::encodeFrame(*again);
  QB_FUZZ_CHECK(fixed.has_value() && *fixed == *encoded);

  for (const qb::plist::Data& argument : frame->arguments) {
    auto unarchiver = qb::archive::KeyedUnarchiver::open(argument.bytes());
    if (!unarchiver) {
      continue;
    }
    auto object = unarchiver->decodeRootObject(qb::plugins::domainServiceMessageClasses());
    if (!object) {
      continue;
    }
    QB_FUZZ_CHECK(admitted(*object));
    auto rearchived = qb::archive::archivedDataWithRootObject(*object);
    QB_FUZZ_CHECK(rearchived.has_value());
    auto reread = qb::archive::KeyedUnarchiver::open(*rearchived);
    QB_FUZZ_CHECK(reread.has_value());
    auto back = reread->decodeRootObject(qb::plugins::domainServiceMessageClasses());
    QB_FUZZ_CHECK(back.has_value() && *back == *object);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qb::platform::LogCapture quiet;  // keep decoders' log lines out of the fuzzer's output
  quiet.clear();
  std::span<const std::uint8_t> bytes(data, size);
  // The same bytes as a received record, with and without a descriptor beside them.
  for (bool descriptor : {false, true}) {
    auto header = pc::parseRecord(bytes, descriptor);
    if (!header) {
      QB_FUZZ_CHECK(!header.error().message.empty());
      continue;
    }
    if (header->form == pc::RecordForm::Inline) {
      QB_FUZZ_CHECK(!descriptor && header->length == size - pc::kRecordHeaderBytes &&
                    header->length <= pc::kMaxInlineFrameBytes);
      checkFrame(bytes.subspan(pc::kRecordHeaderBytes));
    } else {
      QB_FUZZ_CHECK(descriptor && size == pc::kRecordHeaderBytes && header->length > 0 &&
                    header->length <= pc::kMaxFrameBytes);
    }
  }
  // And as a frame on its own, the way an out-of-line one arrives.
  checkFrame(bytes);
  return 0;
}
