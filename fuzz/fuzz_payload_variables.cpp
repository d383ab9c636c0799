// Payload strings are outside bytes in which the host expands variables. Properties: a string
// without "${" comes back unchanged; any string escaped ("${" written "$${") expands back to
// itself exactly; a failure is the documented -50 error and nothing else.
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "host/PayloadVariables.h"

namespace {

qb::tools::VariableValues fixedValues() {
  qb::tools::VariableValues values;
  values.user = []() -> std::optional<qb::tools::VariableValues::User> {
    return qb::tools::VariableValues::User{"ada", "Ada L", "/home/ada", 1001, "GUID"};
  };
  values.hostName = [] { return std::optional<std::string>("host"); };
  values.machineIdentifier = [] { return std::optional<std::string>("0123"); };
  values.serialNumber = [] { return std::optional<std::string>(); };
  return values;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "${") out += '$';
    out += text[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const qb::tools::VariableValues values = fixedValues();

  auto expanded = qb::tools::expandPayloadVariables(text, values);
  if (!expanded) {
    QB_FUZZ_CHECK(expanded.error().domain() == "ConfigProfilePluginDomain");
    QB_FUZZ_CHECK(expanded.error().code() == -50);
    QB_FUZZ_CHECK(text.find("${") != std::string_view::npos);
  } else if (text.find("${") == std::string_view::npos) {
    QB_FUZZ_CHECK(*expanded == text);
  }

  auto literal = qb::tools::expandPayloadVariables(escaped(text), values);
  QB_FUZZ_CHECK(literal.has_value());
  QB_FUZZ_CHECK(*literal == text);
  return 0;
}
