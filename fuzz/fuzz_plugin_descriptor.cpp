// Plug-in descriptors are files the host reads before it starts a program as the super-user.
// Property: an accepted descriptor names a valid service, an absolute program, at least one
// payload type and timeouts within their range; written back as a property list it reads back
// to the same fields. Anything else is refused with a reason, never accepted in part.
#include <quorbis/foundation/PlistCodec.h>

#include <span>

#include "FuzzCheck.h"
#include "host/PluginDescriptors.h"
#include "platform/registry/ServiceRegistry.h"

namespace {

qb::plist::Value written(const qb::tools::PluginDescriptor& d) {
  qb::plist::Array arguments(d.arguments.begin(), d.arguments.end());
  qb::plist::Array types(d.payloadTypes.begin(), d.payloadTypes.end());
  return qb::plist::Value(
      qb::plist::Dictionary{{"ServiceName", d.serviceName},
                            {"Program", d.program},
                            {"Arguments", arguments},
                            {"PayloadTypes", types},
                            {"StartTimeout", static_cast<double>(d.startTimeout.count()) / 1000},
                            {"ReplyTimeout", static_cast<double>(d.replyTimeout.count()) / 1000}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qb::tools::parsePluginDescriptor(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    QB_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  QB_FUZZ_CHECK(qb::platform::registry::isValidServiceName(parsed->serviceName));
  QB_FUZZ_CHECK(!parsed->program.empty() && parsed->program.front() == '/');
  QB_FUZZ_CHECK(!parsed->payloadTypes.empty());
  for (const auto& type : parsed->payloadTypes) QB_FUZZ_CHECK(!type.empty());
  for (auto timeout : {parsed->startTimeout, parsed->replyTimeout}) {
    QB_FUZZ_CHECK(timeout.count() >= 1 && timeout.count() <= 3600 * 1000);
  }

  auto xml = qb::plist::writeXml(written(*parsed));
  QB_FUZZ_CHECK(xml.has_value());
  auto again = qb::tools::parsePluginDescriptor(*xml);
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(again->serviceName == parsed->serviceName);
  QB_FUZZ_CHECK(again->program == parsed->program);
  QB_FUZZ_CHECK(again->arguments == parsed->arguments);
  QB_FUZZ_CHECK(again->payloadTypes == parsed->payloadTypes);
  QB_FUZZ_CHECK(again->startTimeout == parsed->startTimeout);
  QB_FUZZ_CHECK(again->replyTimeout == parsed->replyTimeout);
  return 0;
}
