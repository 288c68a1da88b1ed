#include "platform/owner.h"

namespace platform {

namespace {

constexpr std::string_view administratorsSid = "S-1-5-32-544", localSystemSid = "S-1-5-18";

}  // namespace

bool trustedOwnerSid(std::string_view ownerSid, OwnerRecords records, std::string_view ownUserSid) {
  if (ownerSid == administratorsSid || ownerSid == localSystemSid) return true;
  return records == OwnerRecords::derivedFromUnixOwner && !ownUserSid.empty() && ownerSid == ownUserSid;
}

bool trustedOwnerUid(unsigned ownerUid, unsigned ownEuid) { return ownerUid == 0 || ownerUid == ownEuid; }

}  // namespace platform
