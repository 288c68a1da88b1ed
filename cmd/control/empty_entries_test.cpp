#include "empty_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The C library's getenv reads the first two bytes of every entry as one value before it compares
// names, so an emptied entry must hold two bytes; the address sanitizer catches a read past the text.
TEST(EmptyEntries, EveryEntryReadsAsTwoZeroBytes) {
  std::vector<std::string> texts{"OPENSSL_CONF=/tmp/evil.cnf", "A=1", "=", ""};
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  startup::emptyEntries(envp.data());
  for (std::size_t i = 0; i + 1 < envp.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(envp[i], nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(envp[i]);
    const std::uint16_t start = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    EXPECT_EQ(start, 0u);
  }
  EXPECT_EQ(envp.back(), nullptr) << "the array keeps its length and its end";
  EXPECT_EQ(texts[0], "OPENSSL_CONF=/tmp/evil.cnf") << "the texts themselves are left alone";
}

TEST(EmptyEntries, NoArrayAndAnEmptyArray) {
  startup::emptyEntries(nullptr);
  char* none[] = {nullptr};
  startup::emptyEntries(none);
  EXPECT_EQ(none[0], nullptr);
}

}  // namespace
