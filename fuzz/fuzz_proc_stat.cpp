// The /proc/<pid>/stat line reader, whose command name any process chooses for itself. A name
// read is never longer than the kernel keeps, and a line rebuilt from what was read reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/proctable/ProcessTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = qb::platform::proctable::parseStatLine(line);
  if (!fields) return 0;
  QB_FUZZ_CHECK(fields->command.size() <= qb::platform::proctable::kMaxCommandName);
  QB_FUZZ_CHECK(fields->state != ' ');
  const std::string rebuilt = "42 (" + fields->command + ") " + fields->state + " 1 42 42 0";
  const auto again = qb::platform::proctable::parseStatLine(rebuilt);
  QB_FUZZ_CHECK(again && again->command == fields->command && again->state == fields->state);
  return 0;
}
