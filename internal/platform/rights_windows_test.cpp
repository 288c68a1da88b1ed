// The security descriptors of the files written for other processes, read back ACE by ACE from what the
// system builds of their SDDL text.
#include "platform/rights_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

struct Ace {
  WELL_KNOWN_SID_TYPE who;
  ACCESS_MASK mask;
  bool operator==(const Ace&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ace& ace) {
  return out << "{sid type " << ace.who << ", mask 0x" << std::hex << ace.mask << std::dec << "}";
}

// The allow ACEs of the descriptor's DACL in order, each named by the well-known SID it holds.
std::vector<Ace> allowAces(PSECURITY_DESCRIPTOR descriptor, bool& isProtected) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::vector<Ace> aces;
  if (!present || dacl == nullptr) return aces;
  const WELL_KNOWN_SID_TYPE known[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerRightsSid,
                                       WinBuiltinUsersSid, WinInteractiveSid, WinAuthenticatedUserSid,
                                       WinWorldSid, WinCreatorOwnerSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) break;
    auto* header = static_cast<ACE_HEADER*>(raw);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "ACE " << i;
    EXPECT_EQ(header->AceFlags, 0) << "ACE " << i << " passes nothing on and is not inherited";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &allowed->SidStart;
    WELL_KNOWN_SID_TYPE who = WinNullSid;
    for (auto type : known) {
      if (::IsWellKnownSid(sid, type)) who = type;
    }
    aces.push_back({who, allowed->Mask});
  }
  return aces;
}

TEST(RightsWindows, DescriptorsOfTheHandshakeFiles) {
  constexpr ACCESS_MASK all = FILE_ALL_ACCESS, read = FILE_GENERIC_READ;
  struct Case {
    const char* name;
    platform::FileRights rights;
    std::vector<Ace> aces;
    bool ownedByAdministrators;  // else the writer's token decides the owner
  } cases[] = {
      {"request: Users read and replace it",
       platform::FileRights::replaceableByUsers,
       {{WinLocalSystemSid, all}, {WinBuiltinAdministratorsSid, all}, {WinCreatorOwnerRightsSid, all},
        {WinBuiltinUsersSid, read | DELETE}},
       false},
      {"response: Users only read it, Administrators own it",
       platform::FileRights::readableByUsers,
       {{WinLocalSystemSid, all}, {WinBuiltinAdministratorsSid, all}, {WinCreatorOwnerRightsSid, all},
        {WinBuiltinUsersSid, read}},
       true},
  };
  for (const auto& c : cases) {
    auto descriptor = platform::securityDescriptor(c.rights);
    ASSERT_TRUE(descriptor) << c.name << ": " << descriptor.error().text();
    ASSERT_NE(descriptor->get(), nullptr) << c.name;
    bool isProtected = false;
    EXPECT_EQ(allowAces(descriptor->get(), isProtected), c.aces) << c.name;
    EXPECT_TRUE(isProtected) << c.name << ": nothing inherited from the folder is added";
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted)) << c.name;
    EXPECT_EQ(owner != nullptr && ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid), c.ownedByAdministrators)
        << c.name;
    // Neither lets Users write into the file or change its rights.
    for (const auto& ace : c.aces) {
      if (ace.who == WinBuiltinUsersSid) {
        EXPECT_EQ(ace.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER), 0u) << c.name;
      }
    }
  }
  auto inherited = platform::securityDescriptor(platform::FileRights::inherited);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->get(), nullptr) << "the folder's rights apply";
}

}  // namespace
