// The exported object of an accepted host connection: it hands the host's calls to the
// connection's handler.
#pragma once

#include <quorbis/plugins/QBProfileDomainService.h>

#include <memory>

namespace qb::plugins::detail {

class HandlerExport final : public ServiceExportedObject {
 public:
  explicit HandlerExport(std::shared_ptr<QBProfileDomainServiceConnectionHandler> handler)
      : handler_(std::move(handler)) {}

  void handleServiceCall(const ServiceMethod& method, qb::archive::ObjectArray arguments,
                         ServiceReply reply) override;

 private:
  std::shared_ptr<QBProfileDomainServiceConnectionHandler> handler_;
};

}  // namespace qb::plugins::detail
