// The keyed string hash against independent references: the published SipHash-2-4 example, and
// CPython's own bytes hash (SipHash-1-3; under PYTHONHASHSEED=0 its key is all zero).
#include "utils/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace vx_dodo_sdk::utils::keyed_hash;

std::string bytes_0_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

TEST(KeyedHash, SipHash24MatchesTheAuthorsExample) {
  // Key 00 01 .. 0f, message 00 01 .. 0e.
  const Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(siphash24(key, bytes_0_to(15)), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, SipHash13MatchesCPythonsBytesHash) {
  // PYTHONHASHSEED=0 /usr/bin/python3 -c 'print(hash(b"..."))', as unsigned 64-bit values;
  // lengths that end on, before and after a word boundary.
  const struct {
    std::string data;
    std::uint64_t hash;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"12345678", 0x3489982430560a87ULL},
      {bytes_0_to(15), 0xf30eb725bb91c9eaULL},
      {"_veltaro-eeg._tcp.local.", 0xf533bd88ac5ef886ULL},
      {"Cap A._veltaro-eeg._tcp.local.", 0xa716ce960f997d2cULL},
      {bytes_0_to(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(Key{}, c.data), c.hash) << c.data.size() << " bytes";
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceAndIsNotZero) {
  const Key& a = process_key();
  EXPECT_EQ(&a, &process_key());
  EXPECT_TRUE(a.k0 != 0 || a.k1 != 0);
  const std::string s = "cap-a.local.";
  EXPECT_EQ(StringHash{}(s), StringHash{}(s));
  EXPECT_NE(StringHash{}(s), siphash13(Key{}, s));
}

}  // namespace
