/*
 * Lets a process take connections from a host and gives each accepted one its own handler object.
 * startListening puts up a listener with the service as its delegate, and
 * listenerShouldAcceptNewConnection then checks the caller's entitlement, makes a handler of the
 * configured class and starts the connection. The handler class has to be set before a connection
 * arrives, since it is read at that moment. The class and the listener are shared state under
 * mutex_, while the daemon answer is worked out once per process.
 */
#include <quorbis/accounts/ProcessPath.h>
#include <quorbis/foundation/ValueTruth.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <unistd.h>

#include <mutex>

#include "foundation/log/Log.h"
#include "platform/connection/ServiceEndpoint.h"
#include "plugins/service/HandlerExport.h"

namespace pc = qb::platform::connection;
using qb::archive::ClassList;
using qb::archive::ObjectClass;
using qb::plugins::ServiceInterface;
using qb::plugins::ServiceMethod;

namespace {

// Written once inside gOnce and read after call_once has returned, so it needs no lock of its own.
bool gIsDaemon = false;
std::once_flag gOnce;

// A process counts as a daemon when its service namespace is its own parent, that is, when it sits
// at the top. If either lookup gives nothing, the answer is false.
void IsRunningAsDaemon() {
  // Preset to an answer no namespace gives: when the lookup fails, the process is no daemon.
  std::optional<pc::ServiceNamespace> parent;
  auto own = pc::currentServiceNamespace();
  if (!own) {
    qb::logMessage(qb::LogLevel::Failure,
                   "QBProfileDomainService.isRunningAsDaemon parent namespace unavailable");
  } else {
    parent = pc::parentServiceNamespace(*own);
  }
  gIsDaemon = own && parent && *parent == *own;
  // This mismatch is just logged; the answer stays true.
  if (gIsDaemon && ::getuid() != 0) {
    qb::logMessage(qb::LogLevel::Failure, "Running as daemon but not as root!");
  }
}

}  // namespace

namespace qb::plugins {

// The classes a message may contain, shared by both directions, for arguments as well as replies.
// A value of a further class has to be added here before either side can send it.
const ClassList& domainServiceMessageClasses() {
  static const ClassList classes = {&ObjectClass::string(),     &ObjectClass::null(),
                                    &ObjectClass::data(),       &ObjectClass::array(),
                                    &ObjectClass::date(),       &ObjectClass::number(),
                                    &ObjectClass::dictionary(), &ObjectClass::url()};
  return classes;
}

// The calls a host can make, each with one argument and one reply.
// HandlerExport::handleServiceCall picks its branch by these same selectors, so a method added
// here needs a branch there.
const ServiceInterface& domainServiceInterface() {
  static const ServiceInterface interface({
      ServiceMethod{std::string(kQBQueryServiceCapabilitiesSelector),
                    {domainServiceMessageClasses()},
                    domainServiceMessageClasses()},
      ServiceMethod{std::string(kQBProcessRequestSelector),
                    {domainServiceMessageClasses()},
                    domainServiceMessageClasses()},
  });
  return interface;
}

// The opposite direction: the one call a handler makes to its host, sent by the handler's host
// requests.
const ServiceInterface& domainServiceHostInterface() {
  static const ServiceInterface interface({
      ServiceMethod{std::string(kQBProcessHostRequestSelector),
                    {domainServiceMessageClasses()},
                    domainServiceMessageClasses()},
  });
  return interface;
}

RootObject::~RootObject() = default;

}  // namespace qb::plugins

QBProfileDomainService::QBProfileDomainService() = default;
QBProfileDomainService::~QBProfileDomainService() = default;

std::shared_ptr<QBProfileDomainService> QBProfileDomainService::sharedInstance() {
  // Made once, never destroyed: connections may still run handlers while statics go away.
  static std::shared_ptr<QBProfileDomainService>* instance =
      new std::shared_ptr<QBProfileDomainService>(std::make_shared<QBProfileDomainService>());
  return *instance;
}

bool QBProfileDomainService::isRunningAsDaemon() {
  std::call_once(gOnce, IsRunningAsDaemon);
  return gIsDaemon;
}

// Returns a copy, so the caller can create an instance without holding the lock.
qb::plugins::RootClass QBProfileDomainService::connectionHandlerClass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlerClass_;
}

// Applies to connections accepted from now on; handlers already made keep their class.
void QBProfileDomainService::setConnectionHandlerClass(qb::plugins::RootClass handlerClass) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlerClass_ = std::move(handlerClass);
}

// On failure the previous listener is already gone, so the service is left without one.
bool QBProfileDomainService::startListening() {
  // A name has one listener: the one this service had gives it up before a new one takes it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) {
      listener_->invalidate();
      listener_.reset();
    }
  }
  std::optional<JXError> error;
  auto listener = qb::plugins::ServiceListener::serviceListener(&error);
  if (!listener) {
    qb::logMessage(qb::LogLevel::Error, "QBProfileDomainService.startListening failed: %s",
                   error ? error->localizedDescription().c_str() : "unknown error");
    return false;
  }
  // The listener belongs to this service, so it refers to the service without owning it.
  listener->setDelegate(
      std::shared_ptr<qb::plugins::ServiceListenerDelegate>(std::shared_ptr<void>(), this));
  // The delegate is set before the listener starts, so that the first connection already finds it.
  // mutex_ is not held here, because accepting a connection locks it too.
  listener->resume();
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  return true;
}

bool QBProfileDomainService::listenerShouldAcceptNewConnection(
    qb::plugins::ServiceListener&,
    const std::shared_ptr<qb::plugins::ServiceConnection>& connection) {
  // A true boolean or a non-zero number; anything else (absent, a string, false, zero) is not.
  const auto entitled = connection->valueForEntitlement(kQBProfileDomainServiceHostEntitlement);
  if (!qb::plist::isTrueOrNonZero(entitled ? &*entitled : nullptr)) {
    auto path = QB_GetPathForPID(static_cast<std::uint32_t>(connection->processIdentifier()));
    qb::logMessage(qb::LogLevel::Error, "Entitlement: %s missing from caller: %s",
                   std::string(kQBProfileDomainServiceHostEntitlement).c_str(),
                   path ? path->c_str() : "(null)");
    return false;
  }
  connection->setExportedInterface(qb::plugins::domainServiceInterface());

  // One copy serves for both the instance and its selectors, so they match even if the class is
  // changed meanwhile.
  const qb::plugins::RootClass handlerClass = connectionHandlerClass();
  auto handler = std::dynamic_pointer_cast<QBProfileDomainServiceConnectionHandler>(
      handlerClass.newInstance());
  if (!handler) {
    qb::logMessage(qb::LogLevel::Error,
                   "QBProfileDomainServiceConnectionHandler is not of appropriate class");
    return false;
  }
  // Filled in before resume, because processRequest reads this list without a lock.
  handler->implemented_ = handlerClass.implementedSelectors();
  connection->setExportedObject(std::make_shared<qb::plugins::detail::HandlerExport>(handler));
  handler->setConnection(connection);
  connection->setRemoteInterface(qb::plugins::domainServiceHostInterface());
  // Comes last: once calls can arrive, the exported object, the handler's connection and the host
  // interface are all in place.
  connection->resume();
  return true;
}
