// Replaces one of the process context's services (or its caller identity, or its clock) for the
// life of a scope, and puts back what was there before. For tests: install before the service is
// used from other threads, and end scopes in the reverse order they began.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/base/ProcessContext.h"

namespace qb::platform {

template <class Service>
class ScopedOverride {
 public:
  /// Routes `Service` to `replacement`, which must outlive the scope.
  explicit ScopedOverride(Service& replacement)
      : previous_(ProcessContext::process().install<Service>(&replacement)) {}

  /// Routes `Service` to a copy of `value` the scope keeps.
  explicit ScopedOverride(std::remove_const_t<Service>&& value) requires
      std::move_constructible<std::remove_const_t<Service>>
      : owned_(std::make_unique<std::remove_const_t<Service>>(std::move(value))),
        previous_(ProcessContext::process().install<Service>(owned_.get())) {}

  ~ScopedOverride() { ProcessContext::process().install<Service>(previous_); }

  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::unique_ptr<std::remove_const_t<Service>> owned_;
  Service* previous_;
};

}  // namespace qb::platform
