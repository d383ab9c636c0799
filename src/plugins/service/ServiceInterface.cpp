/*
 * Finds an operation of an interface by its exact selector, the first match winning; the pointer
 * returned points into the interface's own list and lives no longer than it.
 */
#include <quorbis/plugins/ServiceConnection.h>

#include <utility>

namespace qb::plugins {

ServiceInterface::ServiceInterface(std::vector<ServiceMethod> methods)
    : methods_(std::move(methods)) {}

const ServiceMethod* ServiceInterface::find(std::string_view selector) const {
  for (const ServiceMethod& method : methods_) {
    if (method.selector == selector) {
      return &method;
    }
  }
  return nullptr;
}

ServiceExportedObject::~ServiceExportedObject() = default;
ServiceListenerDelegate::~ServiceListenerDelegate() = default;

}  // namespace qb::plugins
