// The tools module's missing-field implementation: what a plug-in reports as missing for one
// payload, recorded into the results array in the form quorbis/plugins/PayloadPresentation.h
// documents.
#pragma once

#include <quorbis/plugins/PayloadPresentation.h>

namespace qb::tools {

/// The class the module hands out as "missingFieldHelperClass".
const MissingFieldHelperClass* missingFieldRecorderClass();

}  // namespace qb::tools
