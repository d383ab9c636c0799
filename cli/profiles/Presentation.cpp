/*
 * Reads the property lists in which plug-ins describe payloads, and turns them into lines of text,
 * JSON or a flat list of missing fields. The input is not assumed to have the right shape: parts
 * that are absent or of another type are skipped or shown empty, and no function here reports an
 * error. The readable form and requiredMissingFields both go through missingFieldsOf, so they
 * agree on what is missing and what is required. The JSON form copies the values as they are
 * nested instead, without that flattening.
 */
#include "Presentation.h"

#include "Json.h"
#include "Printable.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

const std::string* text(const plist::Dictionary& d, std::string_view key) {
  return d.getString(key);
}

// Lets an entry with a missing text still be listed, with an empty string in its place, rather
// than be dropped.
std::string orEmpty(const std::string* value) { return value != nullptr ? *value : std::string(); }

// Writes a value of any type, calling itself for the contents of arrays and dictionaries, so the
// recursion goes as deep as the value is nested. A dictionary with Key "a" and Required true
// becomes an object with the string "a" and the literal true. A type not handled here becomes
// null, which keeps the JSON well formed.
void appendJson(std::string& out, const plist::Value& value) {
  if (const std::string* s = value.asString()) {
    cli::appendJsonString(out, jsonSafe(*s));
  } else if (const bool* b = value.asBoolean()) {
    out += *b ? "true" : "false";
  } else if (value.isNumber()) {
    out += jsonNumber(value);
  } else if (const plist::Data* data = value.asData()) {
    cli::appendJsonString(out, cli::base64Encode(data->bytes()));
  } else if (const plist::Date* date = value.asDate()) {
    // A date that cannot be formatted becomes an empty string, so a date is a string in the JSON
    // in either case.
    cli::appendJsonString(out, cli::formatDate(*date, cli::DateFraction::Trimmed).value_or(""));
  } else if (const plist::Array* array = value.asArray()) {
    JsonArray list(out);
    for (const plist::Value& each : *array) appendJson(list.next(), each);
  } else if (const plist::Dictionary* dictionary = value.asDictionary()) {
    JsonObject object(out);
    for (const auto& entry : *dictionary) appendJson(object.member(entry.key), entry.value);
  } else {
    out += "null";
  }
}

}  // namespace

// Flattens three levels: each result has Sections, each section has Fields, and each field gives
// one element. The payload's UUID stands on the outer result and is repeated in each of its
// fields. Two sections with two and one fields give three elements, in that order.
std::vector<MissingField> missingFieldsOf(const plist::Dictionary& presentation) {
  std::vector<MissingField> fields;
  const plist::Array* results = presentation.getArray("MissingFields");
  if (results == nullptr) return fields;
  for (const plist::Value& result : *results) {
    const plist::Dictionary* entry = result.asDictionary();
    const plist::Array* sections = entry != nullptr ? entry->getArray("Sections") : nullptr;
    if (sections == nullptr) continue;
    for (const plist::Value& section : *sections) {
      const plist::Dictionary* s = section.asDictionary();
      const plist::Array* listed = s != nullptr ? s->getArray("Fields") : nullptr;
      if (listed == nullptr) continue;
      for (const plist::Value& field : *listed) {
        const plist::Dictionary* f = field.asDictionary();
        if (f == nullptr) continue;
        const plist::Value* required = f->find("Required");
        // A field is required only when Required is the boolean true. When it is absent, false or
        // of another type, such as the number 1, the field is optional.
        fields.push_back(
            {orEmpty(text(*entry, "PayloadUUID")), orEmpty(text(*f, "Label")),
             orEmpty(text(*f, "Key")),
             required != nullptr && required->asBoolean() != nullptr && *required->asBoolean()});
      }
    }
  }
  return fields;
}

std::vector<MissingField> requiredMissingFields(const plist::Array& presentation) {
  std::vector<MissingField> required;
  for (const plist::Value& each : presentation) {
    const plist::Dictionary* entry = each.asDictionary();
    if (entry == nullptr) continue;
    // The returned vector lives until the loop ends and nobody else uses it, so its elements can
    // be moved out.
    for (MissingField& field : missingFieldsOf(*entry)) {
      if (field.required) required.push_back(std::move(field));
    }
  }
  return required;
}

// Appends lines only for what the entry has: an entry without information, missing fields or
// warnings adds nothing.
void appendPresentationText(TextFields& out, const plist::Dictionary& presentation) {
  constexpr std::string_view kIndent = "        ";
  if (const plist::Dictionary* info = presentation.getDictionary("DisplayInformation")) {
    if (const std::string* name = text(*info, "DescName")) {
      out.field(kIndent, "Shown as", printable(*name));
    }
    if (const std::string* note = text(*info, "SummaryNote")) {
      out.field(kIndent, "Note", printable(*note));
    }
    if (const std::string* title = text(*info, "Title")) {
      out.field(kIndent, "Details", printable(*title));
    }
    if (const plist::Array* rows = info->getArray("Details")) {
      for (const plist::Value& row : *rows) {
        if (const plist::Dictionary* r = row.asDictionary()) {
          // A row lacking its title or value is still shown, with that side of the colon empty.
          out.line(std::string(kIndent) + "  " + printable(orEmpty(text(*r, "Title"))) + ": " +
                   printable(orEmpty(text(*r, "Value"))));
        }
      }
    }
  }
  for (const MissingField& field : missingFieldsOf(presentation)) {
    out.field(kIndent, "Missing field",
              printable(field.label) + " (key " + printable(field.key) + ", " +
                  (field.required ? "required" : "optional") + ")");
  }
  if (const plist::Array* warnings = presentation.getArray("Warnings")) {
    for (const plist::Value& warning : *warnings) {
      const plist::Dictionary* w = warning.asDictionary();
      if (w == nullptr) continue;
      // Title and message are joined with ": " only when there is a title; with a message alone
      // the line is just the message.
      std::string line = printable(orEmpty(text(*w, "Title")));
      if (const std::string* message = text(*w, "Message")) {
        line += (line.empty() ? "" : ": ") + printable(*message);
      }
      out.field(kIndent, "Warning", line);
    }
  }
}

std::string presentationJson(const plist::Dictionary& presentation) {
  std::string out;
  {
    // The block ends the object before `out` is returned, so that the string is complete by then.
    JsonObject object(out);
    // Pairs each JSON member with its property list key. Only the first pair spells out its type;
    // the loop deduces the list's type from it and the other two convert.
    for (const auto& [member, key] :
         {std::pair<std::string_view, std::string_view>{"displayInformation", "DisplayInformation"},
          {"missingFields", "MissingFields"},
          {"warnings", "Warnings"}}) {
      const plist::Value* value = presentation.find(key);
      if (value != nullptr) {
        appendJson(object.member(member), *value);
      } else {
        object.raw(member, "null");
      }
    }
  }
  return out;
}

}  // namespace qb::profiles
