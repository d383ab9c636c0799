/*
 * Turns the server's setup dictionaries into the inputs of an enrollment profile's installation.
 * Three parts stand alone: the installation options, the account settings for the setup assistant,
 * and the hand-over of passcode payloads. The account settings draw on GetAdminAccount() and on
 * two lookup helpers that treat a missing entry and an unusable one alike. Nothing is kept between
 * calls, and malformed input is skipped or logged, so one bad entry does not stop the rest.
 */
#include "enrollment/ActivationSetup.h"

#include <quorbis/accounts/PasscodePolicy.h>

#include "foundation/log/Log.h"

namespace qb::enrollment {

namespace {

// A missing key, a value that is not a boolean and a stored false all give false, so a flag counts
// just when it is a real boolean true; a number 1 would not do.
bool isTrue(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* value = d.find(key);
  const bool* flag = value ? value->asBoolean() : nullptr;
  return flag != nullptr && *flag;
}

// The returned pointer refers to the string inside `d`, so it is good only while that dictionary
// lives unchanged. Null covers both a missing and an empty string.
const std::string* nonEmptyString(const plist::Dictionary& d, std::string_view key) {
  const std::string* text = d.getString(key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace

plist::Dictionary activationInstallOptions(const plist::Dictionary* callerOptions,
                                           const std::string& userGUID,
                                           const plist::Dictionary& recordCache,
                                           const plist::Dictionary* authentication,
                                           bool forSetupAssistant) {
  // Works on a copy of the caller's entries, and the fixed entries are set after it, so they are
  // written last.
  plist::Dictionary userData = callerOptions ? *callerOptions : plist::Dictionary();
  userData.set("ManagedSource", "CloudConfiguration");
  userData.set("CloudConfiguration_UserGUID", userGUID);
  userData.set("CloudConfiguration_Info", recordCache);
  plist::Dictionary other;
  // The key is present even without authentication, with an empty dictionary as its value.
  other.set("ActivationAuth", authentication ? *authentication : plist::Dictionary());
  other.set("ForSetupAssistant", plist::Integer(forSetupAssistant ? 1 : 0));
  plist::Dictionary options;
  options.set("UserData", std::move(userData));
  options.set("OtherOpts", std::move(other));
  return options;
}

// `account` points into `setup` until the end, where the dictionary is copied out. An empty array
// ends the search at once and does not fall back to "AdminAccount"; with several accounts, those
// after the first are not looked at.
std::optional<plist::Dictionary> GetAdminAccount(const plist::Dictionary& setup) {
  const plist::Value* account = nullptr;
  if (const plist::Array* accounts = setup.getArray("AutoSetupAdminAccounts")) {
    if (accounts->empty()) return std::nullopt;
    account = &accounts->front();
  } else {
    account = setup.find("AdminAccount");
  }
  if (account == nullptr) return std::nullopt;
  if (const plist::Dictionary* d = account->asDictionary()) return *d;
  logMessage(LogLevel::Failure, "Admin account info is of wrong type");
  return std::nullopt;
}

// An empty result differs from none: a "SetupConfiguration" whose entries are all unknown here
// gives an empty dictionary, a missing or empty one gives none. Faults in the administrator
// account are logged and cost just the field concerned.
std::optional<plist::Dictionary> setupAccountResult(const plist::Dictionary& setupInfo) {
  const plist::Dictionary* setup = setupInfo.getDictionary("SetupConfiguration");
  if (setup == nullptr || setup->empty()) {
    logMessage(LogLevel::Debug, "QBInstallActivationProfile no SetupConfiguration toplevel dict found");
    return std::nullopt;
  }
  plist::Dictionary result;
  for (const char* key : {"SkipPrimarySetupAccountCreation", "SetPrimarySetupAccountAsRegularUser"}) {
    // The key is copied when it is true and otherwise left out, so no false value is ever written
    // to the result.
    if (isTrue(*setup, key)) result.set(key, true);
  }
  std::optional<plist::Dictionary> admin = GetAdminAccount(*setup);
  if (admin && !admin->empty()) {
    plist::Dictionary user;
    const std::string* shortName = nonEmptyString(*admin, "shortName");
    if (shortName != nullptr) {
      user.set("shortName", *shortName);
    } else {
      logMessage(LogLevel::Failure, "QBInstallActivationProfile SetupAssistant: user short name missing");
    }
    if (const std::string* fullName = nonEmptyString(*admin, "fullName")) {
      user.set("fullName", *fullName);
    } else {
      logMessage(LogLevel::Failure,
                 "QBInstallActivationProfile SetupAssistant: user full name missing.  Setting as "
                 "short name");
      // The short name stands in for a missing full name. An account with shortName "ops" and a
      // data hash becomes shortName "ops", fullName "ops", passwordHash and admin true.
      if (shortName != nullptr) user.set("fullName", *shortName);
    }
    if (isTrue(*admin, "hidden")) user.set("hidden", true);
    if (const plist::Value* hash = admin->find("passwordHash")) {
      // A hash is taken over just as data; in another type it is dropped and the account goes on
      // without it.
      if (hash->asData() != nullptr) {
        user.set("passwordHash", *hash);
      } else {
        logMessage(LogLevel::Failure,
                   "QBInstallActivationProfile SetupAssistant: password hash not proper format");
      }
    } else {
      logMessage(LogLevel::Failure, "QBInstallActivationProfile SetupAssistant: password hash missing");
    }
    // Tested before "admin" is added, since that entry would make every user non-empty. An account
    // with no usable field therefore gives no "Users" at all.
    if (!user.empty()) {
      user.set("admin", true);
      result.set("Users", plist::Array{plist::Value(std::move(user))});
    }
  }
  return result;
}

// Entries of the wrong shape are passed over one at a time, so later requests and payloads still
// get their turn. The result says that a payload was handed over, not how the merge went.
bool processUserConfiguration(const plist::Dictionary& setupInfo) {
  bool processed = false;
  if (const plist::Array* requests = setupInfo.getArray("UserConfiguration")) {
    for (const plist::Value& request : *requests) {
      const plist::Dictionary* r = request.asDictionary();
      const std::string* type = r ? r->getString("RequestType") : nullptr;
      if (type == nullptr || *type != "InstallProfile") continue;
      const plist::Array* payloads = r->getArray("Payloads");
      if (payloads == nullptr) continue;
      for (const plist::Value& payload : *payloads) {
        const plist::Dictionary* p = payload.asDictionary();
        if (p == nullptr) {
          logMessage(LogLevel::Failure, "QBInstallActivationProfile user config payload not dictionary");
          continue;
        }
        const std::string* payloadType = p->getString("PayloadType");
        logMessage(LogLevel::Debug, "QBInstallActivationProfile found user config payload type = %s",
                   payloadType ? payloadType->c_str() : "(none)");
        if (payloadType != nullptr && *payloadType == "com.zorvane.mobiledevice.passwordpolicy") {
          ProcessUserPasscodePolicies(*p);
          processed = true;
        }
      }
    }
  }
  logMessage(LogLevel::Debug, processed ? "QBInstallActivationProfile user passcode policies were processed"
                                        : "QBInstallActivationProfile no user passcode policies processed");
  return processed;
}

}  // namespace qb::enrollment
