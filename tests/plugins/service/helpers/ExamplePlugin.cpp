// An example payload plug-in, written the way a plug-in is written: a handler subclass with some
// request operations, its class on the shared service, listening, and the event loop.
//
//   example_plugin full|renewed-only|wrong-class LOGFILE
//
// The service name and the file-system root come from the environment (QUORBIS_SERVICE_NAME,
// QUORBIS_ROOT). Everything the process logs is appended to LOGFILE, one "type<TAB>text" line per
// message, so that the tests can read what the service said.
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/SystemLog.h"

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;

namespace {

// A missing key (null) and a value that is not a string both come out as the empty string, so the
// result of a find() can be passed straight in.
std::string stringOf(const Object* value) {
  return value != nullptr && value->asString() != nullptr ? *value->asString() : std::string();
}

// "none" stands both for a null profile and for a profile that has no identifier; a reply that
// holds it does not tell the two apart.
std::string identifierOf(const std::shared_ptr<QBProfile>& profile) {
  return profile && profile->profileIdentifier() ? *profile->profileIdentifier() : "none";
}

// Only the domain and the code go into the reply, not the description. Without an error the result
// is a default Object, so the "Error" key is still present in an outcome that has nothing to
// report.
Object errorObject(const std::optional<JXError>& error) {
  if (!error) {
    return Object();
  }
  return Object(ObjectDictionary{{"Domain", error->domain()}, {"Code", Object(error->code())}});
}

// What the last host request of a custom request came back with, for the tests to ask later.
ObjectDictionary& lastOutcome() {
  // One dictionary for the whole process, so an outcome outlives the request that stored it. Asked
  // before any custom request has run, it is empty.
  static ObjectDictionary outcome;
  return outcome;
}

// The operations echo parts of their arguments in their results or leave an "ExampleMarker" in the
// profile's user data, so a test can read from the reply what reached the plug-in and which step
// ran last on the profile.
class FullHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>& profile,
                             std::optional<JXError>*) override {
    // "none" as PayloadType means that no payload came at all; a payload without a string under
    // that key gives the empty string instead.
    details = Object(
        ObjectDictionary{{"PayloadType", payload ? stringOf(payload->find("PayloadType")) : "none"},
                         {"Profile", identifierOf(profile)}});
    return true;
  }

  bool qbBuildMissingInfo(std::optional<Object>& missingInfo, const ObjectDictionary*,
                          const std::shared_ptr<QBProfile>& profile,
                          std::optional<JXError>*) override {
    missingInfo = Object(ObjectArray{"Password", Object(identifierOf(profile))});
    return true;
  }

  bool qbBuildAdditionalWarnings(std::optional<Object>& warnings, const Object* phase,
                                 const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                                 std::optional<JXError>*) override {
    // Hands the phase back unchanged; the text "no phase" shows that the argument was null rather
    // than an empty value.
    warnings = Object(ObjectArray{phase != nullptr ? *phase : Object("no phase")});
    return true;
  }

  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t& responseFlags, std::optional<JXError>* error) override {
    // The presence of the key decides, not its value: a payload with "Invalid" set to false is
    // refused too. The refusal comes before the flags are touched, so they keep what the caller
    // put there.
    if (payload != nullptr && payload->contains("Invalid")) {
      qb::setError(error, JXError("ConfigProfilePluginDomain", -308,
                                  {{"JXLocalizedDescription", "The payload is not valid."}}));
      return false;
    }
    // Flags are set even for a null payload. With "NoFlags" the payload is accepted but the flags
    // are left alone, which shows the caller's own starting value.
    if (payload == nullptr || !payload->contains("NoFlags")) {
      responseFlags = 3;
    }
    return true;
  }

  bool qbInstallPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>& existingProfile,
                        std::optional<Object>& actions, std::optional<JXError>*) override {
    if (profile) {
      profile->setUserData(qb::plist::Value("installed"), "ExampleMarker");
    }
    // Tells an update from a first installation: an existing profile "com.example.a" gives
    // "Replaced com.example.a", a null one gives "Fresh".
    actions = Object(ObjectArray{existingProfile ? "Replaced " + identifierOf(existingProfile)
                                                 : std::string("Fresh")});
    return true;
  }

  bool qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>& actions, std::optional<JXError>*) override {
    if (profile) {
      profile->setUserData(qb::plist::Value("removed"), "ExampleMarker");
    }
    actions = Object(ObjectArray{"Removed"});
    return true;
  }

  bool qbRenewPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                      std::optional<Object>& changes, std::optional<JXError>*) override {
    if (profile) {
      profile->setUserData(qb::plist::Value("renewing"), "ExampleMarker");
    }
    // qbRenewedPayload looks for this "Renewed" key in the changes it is given, so the two must
    // agree on the name.
    changes = Object(ObjectDictionary{{"Renewed", true}});
    return true;
  }

  bool qbRenewedPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                        const Object* changes, std::optional<JXError>* error) override {
    // Null changes, changes that are no dictionary and a dictionary without "Renewed" are refused
    // alike with -305. The marker moves on to "renewed" only after this check, so a refused call
    // leaves it as it was.
    const ObjectDictionary* dictionary = changes != nullptr ? changes->asDictionary() : nullptr;
    if (dictionary == nullptr || !dictionary->contains("Renewed")) {
      qb::setError(error, JXError("ConfigProfilePluginDomain", -305));
      return false;
    }
    if (profile) {
      profile->setUserData(qb::plist::Value("renewed"), "ExampleMarker");
    }
    return true;
  }

  bool qbBuildTarnwellInfo(std::optional<Object>& info, const ObjectDictionary*,
                           const std::shared_ptr<QBProfile>& profile,
                           std::optional<JXError>*) override {
    info = Object(ObjectDictionary{{"Profile", identifierOf(profile)}});
    return true;
  }

  bool qbProcessMDMCommand(const Object* command, const Object* request, const Object* addlInfo,
                           std::optional<Object>& response, std::optional<JXError>*) override {
    // An absent argument is stored as a default Object, so the response has its three keys
    // whatever was passed.
    response = Object(ObjectDictionary{{"Command", command ? *command : Object()},
                                       {"Request", request ? *request : Object()},
                                       {"Info", addlInfo ? *addlInfo : Object()}});
    return true;
  }

  // Drives the host requests: the request names one, the response tells how it went.
  bool qbProcessCustomRequest(const Object* request, std::optional<Object>& response,
                              std::optional<JXError>*) override {
    // A request that is null or no dictionary leaves the name empty. That matches no branch below
    // and is answered with Success false and no error.
    const ObjectDictionary* asked = request != nullptr ? request->asDictionary() : nullptr;
    const std::string what = asked ? stringOf(asked->find("Do")) : std::string();
    // Answers before anything else happens, so asking for the stored outcome neither replaces it
    // nor changes the timeout.
    if (what == "LastOutcome") {
      response = Object(lastOutcome());
      return true;
    }
    // Has to come before the host request below, which is the one meant to run under the new
    // timeout. A value that is no integer is ignored, and the earlier timeout is not put back
    // afterwards.
    if (const Object* timeout = asked ? asked->find("TimeoutMs") : nullptr) {
      if (timeout->asInteger() != nullptr) {
        connection()->setReplyTimeout(std::chrono::milliseconds(timeout->asInteger()->asSigned()));
      }
    }
    ObjectDictionary outcome;
    std::optional<JXError> error;
    bool ok = false;
    if (what == "GetProfiles" || what == "GetProfilesPlain") {
      std::vector<std::shared_ptr<QBProfile>> profiles;
      if (what == "GetProfiles") {
        const std::vector<std::string> types = {"com.example.a"};
        ok = hostGetProfilesWithPayloadTypesIgnoringProfile(&profiles, true, &types, "skip.me",
                                                            &error);
      } else {
        ok = hostGetProfiles(&profiles, false, &error);
      }
      // Built whether or not the call succeeded, so the key is present after a failure as well.
      ObjectArray identifiers;
      for (const auto& profile : profiles) {
        identifiers.emplace_back(identifierOf(profile));
      }
      outcome.set("Identifiers", Object(std::move(identifiers)));
    } else if (what == "WriteSettings") {
      // The name can only have come from a dictionary, so asked is not null here. A missing
      // "Domain" is passed on as an empty string.
      const ObjectDictionary settings{{"Key", 1}};
      ok = hostWriteSecureSettings(&settings, true, stringOf(asked->find("Domain")), &error);
    } else if (what == "WriteNoSettings") {
      ok = hostWriteSecureSettings(nullptr, false, "com.example.domain", &error);
    } else if (what == "Priv" || what == "PrivEmpty") {
      const ObjectDictionary inner =
          what == "Priv" ? ObjectDictionary{{"Question", 42}} : ObjectDictionary();
      // Error and answer are filled beforehand, so that it can be seen afterwards whether the call
      // wrote to them.
      const JXError sentinel("Sentinel", 1);
      error = sentinel;
      std::optional<Object> answer = Object("untouched");
      ok = hostPrivRequest(&inner, &answer, &error);
      // The comparisons must come before the reset. The sentinel is then dropped, or it would be
      // reported below as the error of this request.
      if (what == "PrivEmpty") {
        outcome.set("ErrorUntouched", error.has_value() && *error == sentinel);
        outcome.set("ResponseUntouched", answer.has_value() && *answer == Object("untouched"));
        error.reset();
      } else {
        outcome.set("Response", answer ? *answer : Object("none"));
        // After a success the sentinel may still be in place, so it is cleared; after a failure
        // the error is reported as it stands.
        if (ok) {
          error.reset();
        }
      }
    }
    outcome.set("Success", ok);
    outcome.set("Error", errorObject(error));
    // Copied before the move in the next line, which leaves outcome without a dependable content.
    lastOutcome() = outcome;
    response = Object(std::move(outcome));
    return true;
  }
};

// Implements one operation only.
class RenewedOnlyHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  // Unlike FullHandler, accepts whatever changes it gets, null included.
  bool qbRenewedPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&, const Object*,
                        std::optional<JXError>*) override {
    return true;
  }
};

// A class that is not a handler at all.
class NotAHandler : public qb::plugins::RootObject {};

}  // namespace

// Exits with 2 on bad arguments or a log file that cannot be opened, and with 1 when the service
// does not listen. Once it serves, the loop has no way out, so whoever started the process has to
// end it.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s full|renewed-only|wrong-class LOGFILE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // Created before the service is first touched, so that messages from setting it up are captured
  // too.
  qb::platform::LogCapture capture;
  std::FILE* log = std::fopen(argv[2], "a");
  if (log == nullptr) {
    return 2;
  }

  auto service = QBProfileDomainService::sharedInstance();
  if (mode == "full") {
    service->setConnectionHandlerClass(qb::plugins::RootClass::of<FullHandler>("FullHandler"));
  } else if (mode == "renewed-only") {
    service->setConnectionHandlerClass(
        qb::plugins::RootClass::of<RenewedOnlyHandler>("RenewedOnlyHandler"));
  } else {
    // Any mode other than the two above ends here, a misspelt one included.
    service->setConnectionHandlerClass(qb::plugins::RootClass::of<NotAHandler>("NotAHandler"));
  }
  // Called after the handler class is set, so the first connection already finds it.
  const bool listening = service->startListening();
  // Flushed at once, so that a reader of the file can wait for this line before it connects. The
  // word "ready" stands where log records have a number.
  std::fprintf(log, "ready\t%s\n", listening ? "listening" : "not listening");
  std::fflush(log);
  if (!listening) {
    return 1;
  }
  // The plug-in's own loop: serve, then hand on what was logged meanwhile.
  for (;;) {
    qb::plugins::runEventLoopOnce(std::chrono::milliseconds(50));
    for (const qb::platform::LogRecord& record : capture.records()) {
      std::fprintf(log, "%d\t%s\n", static_cast<int>(record.type), record.message.c_str());
    }
    // Without this the next turn would write the same records again.
    capture.clear();
    std::fflush(log);
  }
}
