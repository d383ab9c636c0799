/*
 * Records what a plug-in reports as missing into a results array shared with the caller.
 * Initialisation appends one entry for the payload, and the later calls fill that entry in: header
 * texts directly, fields inside its list of sections. Sections build up in call order, and a field
 * goes to the section opened last. Initialisation must succeed before sections or fields are
 * added, since both write through the array pointer it stores.
 */
#include "host/MissingFields.h"

#include <quorbis/profile/QBProfile.h>

#include <string>

namespace qb::tools {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

class MissingFieldRecorder final : public QBProfileMissingFieldHelperProtocol {
 public:
  bool initForPayload(const Dictionary* payload, const std::shared_ptr<QBProfile>&,
                      Array* results) override {
    // Nothing is stored or appended on refusal, so the array then holds no half-made entry.
    if (payload == nullptr || results == nullptr) return false;
    payload_ = *payload;
    Dictionary entry;
    for (const char* key : {"PayloadUUID", "PayloadType"}) {
      if (const std::string* text = payload->getString(key)) entry.set(key, *text);
    }
    entry.set("Sections", Array());
    results->emplace_back(std::move(entry));
    // The array is borrowed, not copied: it must outlive this recorder. The entry is remembered by
    // index, because a pointer to it could dangle once the array grows for another payload.
    results_ = results;
    index_ = results->size() - 1;
    return true;
  }

  bool isKeyMissing(std::string_view key) override { return QBMF_IsKeyMissing(&payload_, key); }

  void setPayloadIconImagePath(std::string_view path, std::string_view title) override {
    set("IconImagePath", path);
    set("IconTitle", title);
  }
  void setPayloadHeader(std::string_view text) override { set("Header", text); }
  void setTopPrompt(std::string_view text) override { set("TopPrompt", text); }

  void startSection(std::string_view text) override {
    Dictionary section{{"Fields", Array()}};
    if (!text.empty()) section.set("Title", std::string(text));
    sections().emplace_back(std::move(section));
  }

  void addMissingField(std::string_view label, std::string_view key, bool isRequired,
                       bool useSecureEntry) override {
    addMissingFieldWithOptions(label, key, isRequired, useSecureEntry, nullptr);
  }

  void addMissingFieldWithOptions(std::string_view label, std::string_view key, bool isRequired,
                                  bool useSecureEntry, const Dictionary* options) override {
    Array& all = sections();
    // Fields before any section go to one without a title.
    if (all.empty()) all.emplace_back(Dictionary{{"Fields", Array()}});
    Dictionary field{{"Label", std::string(label)},
                     {"Key", std::string(key)},
                     {"Required", isRequired},
                     {"SecureEntry", useSecureEntry}};
    if (options != nullptr) field.set("Options", *options);
    // Both lookups rely on how this class builds its sections: each is a dictionary created with a
    // "Fields" array, so neither pointer is null here.
    all.back().asDictionary()->find("Fields")->asArray()->emplace_back(std::move(field));
  }

  bool respondsToSelector(std::string_view) const override { return true; }

 private:
  Dictionary& entry() { return *(*results_)[index_].asDictionary(); }
  Array& sections() { return *entry().find("Sections")->asArray(); }
  // Empty texts leave the key out altogether, so a reader of the entry tells "not given" by its
  // absence. Before initialisation the call does nothing.
  void set(std::string_view key, std::string_view text) {
    if (results_ != nullptr && !text.empty()) entry().set(key, std::string(text));
  }

  Dictionary payload_;
  Array* results_ = nullptr;
  std::size_t index_ = 0;
};

// The factory makes a new recorder on each call, so two payloads do not share an entry index.
const MissingFieldHelperClass kRecorderClass{
    "ZEVMissingFieldRecorder", [] {
      return std::static_pointer_cast<QBProfileMissingFieldHelperProtocol>(
          std::make_shared<MissingFieldRecorder>());
    }};

}  // namespace

const MissingFieldHelperClass* missingFieldRecorderClass() { return &kRecorderClass; }

}  // namespace qb::tools
