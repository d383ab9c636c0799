// What the owning plug-ins say of each payload (display information, missing fields, warnings),
// as QB_CopyProfilePresentation gives it, for the show and install commands.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string>
#include <vector>

#include "TextFields.h"

namespace qb::profiles {

/// One field a plug-in still needs filled in.
struct MissingField {
  std::string payloadUUID;
  std::string label;
  std::string key;
  bool required = false;
};

/// The fields of one payload's presentation entry ("MissingFields"), in order.
std::vector<MissingField> missingFieldsOf(const plist::Dictionary& presentation);

/// The required fields still missing in a whole presentation (QB_CopyProfilePresentation's
/// array), in payload and field order.
std::vector<MissingField> requiredMissingFields(const plist::Array& presentation);

/// The readable lines of one payload's presentation, indented under the payload.
void appendPresentationText(TextFields& out, const plist::Dictionary& presentation);

/// {"displayInformation": ..., "missingFields": [...], "warnings": [...]}: the plug-in's values
/// as JSON (data as base64 text, dates as ISO-8601 text); absent members are null.
std::string presentationJson(const plist::Dictionary& presentation);

}  // namespace qb::profiles
