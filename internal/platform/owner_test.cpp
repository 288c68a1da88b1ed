// The owner rule of files that only the guard's elevated side writes.
#include <gtest/gtest.h>

#include "platform/owner.h"

namespace {

using platform::OwnerRecords;

TEST(Owner, SidsThatMayOwnAResponse) {
  constexpr std::string_view user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    const char* name;
    std::string_view owner;
    OwnerRecords records;
    std::string_view ownUser;
    bool trusted;
  } cases[] = {
      {"Administrators", "S-1-5-32-544", OwnerRecords::kept, user, true},
      {"SYSTEM", "S-1-5-18", OwnerRecords::kept, user, true},
      {"a standard user", user, OwnerRecords::kept, "S-1-5-18", false},
      {"the reader's own user, where owners are kept", user, OwnerRecords::kept, user, false},
      {"Users", "S-1-5-32-545", OwnerRecords::kept, user, false},
      {"Everyone", "S-1-1-0", OwnerRecords::kept, user, false},
      {"LocalService", "S-1-5-19", OwnerRecords::kept, user, false},
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", OwnerRecords::kept,
       user, false},
      {"a domain's Administrators", "S-1-5-21-1004336348-1177238915-682003330-512", OwnerRecords::kept, user, false},
      {"Administrators' SID with a sub-authority more", "S-1-5-32-544-1", OwnerRecords::kept, user, false},
      {"SYSTEM's SID cut short", "S-1-5-1", OwnerRecords::kept, user, false},
      {"no owner", "", OwnerRecords::kept, "", false},
      {"Wine: the reader's own user", "S-1-5-21-0-0-0-1000", OwnerRecords::derivedFromUnixOwner,
       "S-1-5-21-0-0-0-1000", true},
      {"Wine: another Unix user's file", "S-1-5-7", OwnerRecords::derivedFromUnixOwner, "S-1-5-21-0-0-0-1000",
       false},
      {"Wine: Administrators still", "S-1-5-32-544", OwnerRecords::derivedFromUnixOwner, "S-1-5-21-0-0-0-1000",
       true},
      {"Wine: no own user known", "", OwnerRecords::derivedFromUnixOwner, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::trustedOwnerSid(c.owner, c.records, c.ownUser), c.trusted) << c.name;
  }
}

TEST(Owner, UsersThatMayOwnAResponse) {
  struct Case {
    const char* name;
    unsigned owner, ownEuid;
    bool trusted;
  } cases[] = {
      {"root, read by root", 0, 0, true},
      {"root, read by a user", 0, 1000, true},
      {"the reader itself", 1000, 1000, true},
      {"another user, read by a user", 1001, 1000, false},
      {"a user, read by root", 1000, 0, false},
      {"nobody", 65534, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trustedOwnerUid(c.owner, c.ownEuid), c.trusted) << c.name;
}

}  // namespace
