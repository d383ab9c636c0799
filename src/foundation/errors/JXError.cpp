#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/ValueTruth.h>

#include <vector>

#include "foundation/errors/ErrorTable.h"
#include "foundation/errors/MessageFormat.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

std::optional<std::string> stringEntry(const Dictionary& userInfo, std::string_view key) {
  if (const std::string* text = userInfo.getString(key)) {
    return *text;
  }
  return std::nullopt;
}

// The entries that JXVerboseDescription prints on lines of their own.
constexpr std::string_view kDescribedKeys[] = {
    JXLocalizedDescriptionKey,
    JXLocalizedRecoverySuggestionKey,
    JXUSEnglishDescriptionKey,
    JXUSEnglishSuggestionKey,
    JXErrorTypeKey,
    JXDescriptionParametersKey,
    JXUnderlyingErrorKey,
};

// The lines of one error, without its underlying chain and extra entries.
std::string verboseHead(const JXError& error) {
  const Dictionary& info = error.userInfo();
  std::string text = "JXError:\n";
  auto line = [&](std::string_view label, std::string_view key) {
    if (const Value* value = info.find(key)) {
      text += label;
      text += qb::detail::describeValue(*value);
      text += '\n';
    }
  };
  line("Desc   : ", JXLocalizedDescriptionKey);
  line("Sugg   : ", JXLocalizedRecoverySuggestionKey);
  line("US Desc: ", JXUSEnglishDescriptionKey);
  line("US Sugg: ", JXUSEnglishSuggestionKey);
  text += "Domain : " + error.domain() + "\n";
  // The full code: a status outside 32 bits must not print as some other number.
  text += "Code   : " + std::to_string(error.code()) + "\n";
  line("Type   : ", JXErrorTypeKey);
  line("Params : ", JXDescriptionParametersKey);
  return text;
}

std::string verboseExtra(const JXError& error) {
  Dictionary extra = error.userInfo();
  for (const std::string_view key : kDescribedKeys) {
    extra.erase(key);
  }
  if (extra.empty()) {
    return {};
  }
  return "Extra info:\n" + qb::detail::describeValue(Value(std::move(extra)));
}

}  // namespace

JXError::JXError(std::string domain, std::int64_t code, Dictionary userInfo,
                 std::shared_ptr<const JXError> underlyingError)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlyingError)) {}

JXError::~JXError() {
  // Unlink the chain one level at a time while this error is its only owner, so that releasing a
  // chain of any length never recurses.
  std::shared_ptr<const JXError> next = std::move(underlying_);
  while (next != nullptr && next.use_count() == 1) {
    std::shared_ptr<const JXError> after =
        std::move(const_cast<JXError&>(*next).underlying_);  // sole owner: no one else sees it
    next = std::move(after);
  }
}

JXError::JXError(const JXError&) = default;
JXError::JXError(JXError&&) noexcept = default;
JXError& JXError::operator=(const JXError&) = default;
JXError& JXError::operator=(JXError&&) noexcept = default;

JXError JXError::JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::string_view description,
                                   std::optional<std::string_view> errorType) {
  return JXErrorWithDomain(domain, code, Array{Value(description), Value()}, std::nullopt,
                           std::nullopt, nullptr, errorType);
}

JXError JXError::JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<Array> descriptionArray,
                                   std::optional<std::string_view> errorType) {
  return JXErrorWithDomain(domain, code, std::move(descriptionArray), std::nullopt, std::nullopt,
                           nullptr, errorType);
}

JXError JXError::JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<Array> descriptionArray,
                                   std::shared_ptr<const JXError> underlyingError,
                                   std::optional<std::string_view> errorType) {
  return JXErrorWithDomain(domain, code, std::move(descriptionArray), std::nullopt, std::nullopt,
                           std::move(underlyingError), errorType);
}

JXError JXError::JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<Array> descriptionArray,
                                   std::optional<std::string_view> suggestion,
                                   std::optional<std::string_view> USEnglishSuggestion,
                                   std::shared_ptr<const JXError> underlyingError,
                                   std::optional<std::string_view> errorType) {
  Dictionary info;
  if (!descriptionArray || descriptionArray->size() < 2) {
    info.set(JXLocalizedDescriptionKey, JXLocalizedErrorString(qb::detail::kUnknownErrorKey));
    info.set(JXUSEnglishDescriptionKey, JXUSEnglishErrorString(qb::detail::kUnknownErrorKey));
  } else {
    Array& array = *descriptionArray;
    // A null placeholder has no place in a dictionary (no document form can hold it), so a
    // missing localized text is left to the generic description instead.
    if (!array[0].isNull()) {
      info.set(JXLocalizedDescriptionKey, std::move(array[0]));
    }
    if (!array[1].isNull()) {
      info.set(JXUSEnglishDescriptionKey, std::move(array[1]));
    }
    if (array.size() > 2) {
      info.set(JXDescriptionParametersKey, Array(std::make_move_iterator(array.begin() + 2),
                                                 std::make_move_iterator(array.end())));
    }
  }

  if (suggestion) {
    info.set(JXLocalizedRecoverySuggestionKey, *suggestion);
    if (USEnglishSuggestion) {
      info.set(JXUSEnglishSuggestionKey, *USEnglishSuggestion);
    }
  } else if (underlyingError != nullptr) {
    // The cause explains what to do about it: the primary error of its chain when it names one.
    std::shared_ptr<const JXError> primary = underlyingError->JXFindPrimaryError();
    const JXError& source = primary != nullptr ? *primary : *underlyingError;
    info.set(JXLocalizedRecoverySuggestionKey, source.localizedDescription());
    if (auto english = source.JXUSEnglishDescription()) {
      info.set(JXUSEnglishSuggestionKey, std::move(*english));
    }
  }

  if (errorType) {
    info.set(JXErrorTypeKey, *errorType);
  }
  return JXError(std::string(domain), code, std::move(info), std::move(underlyingError));
}

std::string JXError::localizedDescription() const {
  if (auto text = stringEntry(userInfo_, JXLocalizedDescriptionKey)) {
    return std::move(*text);
  }
  return domain_ + " error " + std::to_string(code_);
}

std::optional<std::string> JXError::localizedRecoverySuggestion() const {
  return stringEntry(userInfo_, JXLocalizedRecoverySuggestionKey);
}

std::string JXError::JXVerboseDescription() const {
  // Each error's extra entries follow the whole text of its underlying chain, so the text is every
  // head in chain order, then every extra part in reverse order. Built in a loop, so that a long
  // chain (say, one decoded from a peer) can neither exhaust the stack nor cost quadratic time.
  std::vector<const JXError*> chain;
  for (const JXError* error = this; error != nullptr; error = error->underlying_.get()) {
    chain.push_back(error);
  }
  std::string text;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) {
      text += "...Underlying error:\n";
    }
    text += verboseHead(*chain[i]);
  }
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    text += verboseExtra(**level);
  }
  return text;
}

std::shared_ptr<const JXError> JXError::JXFindPrimaryError() const {
  for (const std::shared_ptr<const JXError>* error = &underlying_; *error != nullptr;
       error = &(*error)->underlying_) {
    if (qb::plist::isTrueOrNonZero((*error)->userInfo_.find(JXIsPrimaryKey))) {
      return *error;
    }
  }
  return nullptr;
}

JXError JXError::JXCopyAsPrimaryError() const {
  Dictionary info = userInfo_;
  info.set(JXIsPrimaryKey, true);
  JXError copy(domain_, code_, std::move(info), underlying_);
  if (objects_ != nullptr) {
    auto objects = std::make_shared<qb::archive::ObjectDictionary>(*objects_);
    objects->set(JXIsPrimaryKey, true);
    copy.objects_ = std::move(objects);
  }
  return copy;
}

bool JXError::JXContainsErrorDomain(std::string_view domain, std::int64_t code) const {
  for (const JXError* error = this; error != nullptr; error = error->underlying_.get()) {
    if (error->code_ == code && error->domain_ == domain) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> JXError::JXUSEnglishDescription() const {
  return stringEntry(userInfo_, JXUSEnglishDescriptionKey);
}

std::optional<std::string> JXError::JXUSEnglishSuggestion() const {
  return stringEntry(userInfo_, JXUSEnglishSuggestionKey);
}

std::optional<std::string> JXError::JXErrorType() const {
  return stringEntry(userInfo_, JXErrorTypeKey);
}

bool JXError::operator==(const JXError& other) const {
  const JXError* a = this;
  const JXError* b = &other;
  while (a != nullptr && b != nullptr) {
    if (a == b) {
      return true;  // the rest of the chain is shared
    }
    if (a->code_ != b->code_ || a->domain_ != b->domain_ || !(a->userInfo_ == b->userInfo_)) {
      return false;
    }
    const qb::archive::ObjectDictionary* objectsA = a->objects_.get();
    const qb::archive::ObjectDictionary* objectsB = b->objects_.get();
    if (objectsA != objectsB &&
        (objectsA == nullptr || objectsB == nullptr || !(*objectsA == *objectsB))) {
      return false;
    }
    a = a->underlying_.get();
    b = b->underlying_.get();
  }
  return a == b;
}
