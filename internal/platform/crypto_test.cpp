/*
 * Checks SHA-256 against a known digest, compares two draws of random bytes, and takes GUIDs from
 * bytes to text and back, including texts that must be refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"
#include "platform/guid.h"

namespace {

TEST(Crypto, Sha256KnownDigest) {
  auto digest = platform::sha256("abc");
  EXPECT_EQ(platform::hexLower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomBytesDiffer) {
  std::array<std::uint8_t, 24> a{}, b{};
  ASSERT_TRUE(platform::secureRandom(a));
  ASSERT_TRUE(platform::secureRandom(b));
  EXPECT_NE(a, b);
}

TEST(Guid, TextFormAndParse) {
  // The first four bytes are read most significant first: ba 78 16 bf gives 0xBA7816BF.
  std::array<std::uint8_t, 16> bytes{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                     0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23};
  auto g = platform::Guid::fromBytes(bytes);
  EXPECT_EQ(g.data1, 0xBA7816BFu);
  EXPECT_EQ(g.text(), "{BA7816BF-8F01-CFEA-4141-40DE5DAE2223}");
  EXPECT_EQ(platform::Guid::parse("{ba7816bf-8f01-cfea-4141-40de5dae2223}"), g);
  // Refused in turn: empty, without braces, one digit short, a wrong separator, a digit beyond F.
  for (const char* bad : {"", "BA7816BF-8F01-CFEA-4141-40DE5DAE2223", "{BA7816BF-8F01-CFEA-4141-40DE5DAE222}",
                          "{BA7816BF+8F01-CFEA-4141-40DE5DAE2223}", "{BA7816BF-8F01-CFEA-4141-40DE5DAE22G3}"}) {
    EXPECT_FALSE(platform::Guid::parse(bad)) << bad;
  }
}

TEST(Guid, NewGuidsAreRandomVersion4) {
  std::set<platform::Guid> seen;
  for (int i = 0; i < 64; ++i) {
    auto g = platform::newGuid();
    ASSERT_TRUE(g);
    // The version stands in the top four bits of data3, the variant, binary 10, in the top two of
    // data4[0].
    EXPECT_EQ(g->data3 >> 12, 4);
    EXPECT_EQ(g->data4[0] >> 6, 2);
    seen.insert(*g);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
