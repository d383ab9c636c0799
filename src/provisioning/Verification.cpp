/*
 * Decides whether one provisioning profile that lists the signing certificate covers all the
 * requested entitlements. VerifyProvisioningProfiles reads the request, the certificate chain and
 * the code identifier from the options, unwraps and orders the candidates, and tries them in turn
 * until one grants the whole request; partial grants from several profiles are not added up.
 * Values are compared by matchEntitlement, which hands arrays to matchEntitlementArray and is
 * called back by it for the elements. Refusals go through SetError.
 */
#include "provisioning/Verification.h"

#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/provisioning/QBProvisioningManager.h>

#include <algorithm>
#include <string>

#include "provisioning/ProvisioningLog.h"
#include "provisioning/TypedValues.h"

namespace qb::provisioning {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;
using qb::provisioning::arrayIn;
using qb::provisioning::dictionaryIn;
using ZEVExtensions::ValueClass;

// A profile without the key counts as one for listed devices.
bool forAllDevices(const Dictionary& profile) {
  return ZEVExtensions::boolForKey(profile, "ProvisionsAllDevices", false);
}

const Dictionary* profileOf(const Dictionary& candidate) {
  return dictionaryIn(&candidate, QBInstalledProvisioningProfilesDictionaryKey);
}

// The signing certificate must equal a listed one as a whole data value; entries that are not data
// are passed over. A profile without the array names no certificate and so cannot grant anything.
bool namesCertificate(const Dictionary& profile, const Data& signing) {
  const Array* certificates =
      arrayIn(&profile, QBInstalledProvisioningProfilesDictionaryDeveloperCertificatesKey);
  if (certificates == nullptr) return false;
  return std::any_of(certificates->begin(), certificates->end(), [&](const Value& v) {
    return v.asData() != nullptr && *v.asData() == signing;
  });
}

// An element that is not a string adds no text but still gets its separator: "a", 5, "b" gives "a,
// , b".
std::string joined(const Array& names) {
  std::string text;
  for (const Value& name : names) {
    if (!text.empty()) text += ", ";
    text += name.asString() != nullptr ? *name.asString() : std::string();
  }
  return text;
}

}  // namespace

// Only the allowed side is read as a pattern: a requested "*" is not granted by an allowed
// "ABC.*".
bool matchEntitlement(const Value& requested, const Value& allowed) {
  if (requested == allowed) return true;
  const std::string* allowedText = allowed.asString();
  // A lone "*" grants a value of any type, so this test does not look at the requested type.
  if (allowedText != nullptr && *allowedText == "*") return true;
  const std::string* requestedText = requested.asString();
  if (requestedText != nullptr && allowedText != nullptr && allowedText->ends_with(".*")) {
    // Only the star is cut off and the dot stays in the prefix: "ABC.*" becomes "ABC.", which
    // grants "ABC.mail" but neither "ABC" nor "ABCD.mail".
    const std::string_view prefix(allowedText->data(), allowedText->size() - 1);
    if (requestedText->starts_with(prefix)) return true;
  }
  if (requested.isArray() && allowed.isArray() &&
      matchEntitlementArray(*requested.asArray(), *allowed.asArray())) {
    return true;
  }
  // The string is wrapped in an array of one so that it gets the same element test: "ABC.mail" is
  // granted by ["XYZ.*", "ABC.*"]. The reverse does not hold: a requested array against a single
  // allowed string passes only if that string is "*".
  if (requestedText != nullptr && allowed.isArray() &&
      matchEntitlementArray(Array{requested}, *allowed.asArray())) {
    return true;
  }
  return false;
}

bool matchEntitlementArray(const Array& requested, const Array& allowed) {
  if (requested.empty()) return true;
  if (allowed.empty()) return false;
  // One allowed element may grant several requested ones, and order does not count: ["a", "a"]
  // passes against ["b", "a"].
  return std::all_of(requested.begin(), requested.end(), [&](const Value& wanted) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const Value& granted) { return matchEntitlement(wanted, granted); });
  });
}

void SetError(std::optional<JXError>* error, std::string_view description,
              const Dictionary* extra) {
  // The first error stays, so a caller has to pass in an empty slot to learn of this refusal.
  if (error == nullptr || error->has_value()) return;
  Dictionary userInfo{{std::string(JXLocalizedDescriptionKey), Value(description)}};
  if (extra != nullptr) {
    for (const auto& [key, value] : *extra) userInfo.set(key, value);
  }
  *error = JXError(std::string(kQBProvisioningVerificationErrorDomain),
                   kQBProvisioningVerificationErrorCode, std::move(userInfo));
}

std::optional<Dictionary> VerifyProvisioningProfiles(const std::vector<Dictionary>& candidates,
                                                     const Dictionary& options,
                                                     std::optional<JXError>* error) {
  // The class argument matters: the asDictionary() and asString() results are dereferenced below
  // without a test, relying on a non-null result being of the class asked for.
  const Value* requestedValue = ZEVExtensions::objectForKey(
      options, QBInstalledProvisioningProfilesEntitlementsKey, ValueClass::Dictionary);
  // A named object, because requested may be bound to it for the rest of the function. An empty
  // request is satisfied by the first profile that names the certificate.
  const Dictionary empty;
  const Dictionary& requested = requestedValue != nullptr ? *requestedValue->asDictionary() : empty;
  const Value* chainValue = ZEVExtensions::objectForKey(
      options, QBInstalledProvisioningProfilesCertChainKey, ValueClass::Array);
  const Value* codeValue = ZEVExtensions::objectForKey(
      options, QBInstalledProvisioningProfilesCodeInfoIdentifierKey, ValueClass::String);
  // The identifier only appears in log lines and takes no part in the decision.
  const std::string code = codeValue != nullptr ? *codeValue->asString() : std::string("(null)");

  if (candidates.empty()) {
    QB_PROVISIONING_ERROR("Disallowing %s because no eligible provisioning profiles found",
                          code.c_str());
    SetError(error, "No eligible provisioning profiles found", nullptr);
    return std::nullopt;
  }
  const Array* chain = chainValue != nullptr ? chainValue->asArray() : nullptr;
  // The first element of the chain is taken as the signing certificate; the others are only
  // counted for the log. A missing chain, an empty one and a first element that is not data all
  // end in the same refusal.
  const Data* signing = chain != nullptr && !chain->empty() ? chain->front().asData() : nullptr;
  if (signing == nullptr) {
    QB_PROVISIONING_ERROR("No certificate chain provided");
    SetError(error, "No certificate chain provided", nullptr);
    return std::nullopt;
  }
  QB_PROVISIONING_DEFAULT("Checking against %lu eligible provisioning profiles",
                          static_cast<unsigned long>(candidates.size()));
  QB_PROVISIONING_DEBUG("entitlements: %s", joined([&] {
                                              Array names;
                                              for (const auto& entry : requested)
                                                names.emplace_back(entry.key);
                                              return names;
                                            }())
                                                .c_str());
  QB_PROVISIONING_DEBUG("certChain count: %lu", static_cast<unsigned long>(chain->size()));
  QB_PROVISIONING_DEBUG("codeInfoIdentifier: %s", code.c_str());

  Array bestMisses;
  // Starting with all requested names gives a refusal something to report even if no profile names
  // the certificate. Only a strictly shorter list replaces it: for profiles missing 2, 1 and 1
  // names, the first one missing 1 is reported.
  for (const auto& entry : requested) bestMisses.emplace_back(entry.key);

  // Profiles for listed devices before profiles for all devices; store order within each.
  std::vector<const Dictionary*> ordered;
  // Candidates without an inner profile dictionary drop out here, so a list that is not empty can
  // still end with nothing to check.
  for (const Dictionary& candidate : candidates) {
    if (const Dictionary* profile = profileOf(candidate)) ordered.push_back(profile);
  }
  // Stored as all-1, listed-1, all-2, listed-2, the profiles come out as listed-1, listed-2,
  // all-1, all-2. The first grant returns, so a profile for all devices decides only when no
  // profile for listed devices suffices.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Dictionary* a, const Dictionary* b) {
    return !forAllDevices(*a) && forAllDevices(*b);
  });

  for (const Dictionary* profile : ordered) {
    const Value* nameValue = ZEVExtensions::objectForKey(
        *profile, QBInstalledProvisioningProfilesDictionaryNameKey, ValueClass::String);
    QB_PROVISIONING_DEFAULT("Checking profile: %s",
                            nameValue != nullptr ? nameValue->asString()->c_str() : "(null)");
    // Tested before the entitlements, so that a profile for another certificate never has a say in
    // bestMisses.
    if (!namesCertificate(*profile, *signing)) {
      QB_PROVISIONING_DEFAULT("Profile does not have matching certificate");
      continue;
    }
    const Value* grantedValue = ZEVExtensions::objectForKey(
        *profile, QBInstalledProvisioningProfilesDictionaryEntitlementsKey, ValueClass::Dictionary);
    Array misses;
    for (const auto& [name, value] : requested) {
      // A name the profile does not carry is a miss whatever value is requested, even false.
      // Without an entitlements dictionary all requested names are misses.
      const Value* allowed =
          grantedValue != nullptr ? grantedValue->asDictionary()->find(name) : nullptr;
      if (allowed == nullptr || !matchEntitlement(value, *allowed)) misses.emplace_back(name);
    }
    if (misses.empty()) {
      const bool universal = forAllDevices(*profile);
      QB_PROVISIONING_DEFAULT(
          "allowing entitlement(s) for %s due to provisioning profile (isUPP: %d)", code.c_str(),
          universal ? 1 : 0);
      return Dictionary{{std::string(QBInstalledProvisioningProfilesDictionarySuccessKey), true},
                        {std::string(kQBVerifiedUsingUPPKey), universal}};
    }
    if (misses.size() < bestMisses.size()) bestMisses = std::move(misses);
  }

  Dictionary extra;
  // The list is empty here only if nothing was requested; the error then carries just its
  // description.
  if (!bestMisses.empty()) {
    QB_PROVISIONING_ERROR("%s: Unsatisfied entitlements: %s", code.c_str(),
                          joined(bestMisses).c_str());
    extra.set(kQBUnsatisfiedEntitlementsKey, bestMisses);
  }
  QB_PROVISIONING_ERROR("Disallowing: %s", code.c_str());
  SetError(error, "No matching provisioning profile", &extra);
  return std::nullopt;
}

}  // namespace qb::provisioning
