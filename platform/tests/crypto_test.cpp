#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::platform {
namespace {

std::string digest_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

TEST(Sha256, GivesTheStandardDigests) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block's padding.
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The whole view is hashed, not the text up to its first NUL.
      {"embedded NUL", std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_hex(sha256(c.input)), c.digest);
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // NUL and high bytes, and the two letters past the alphanumerics.
      {std::string("\x00\xff\xfe\xfb\xef", 5), "AP/+++8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(c.input), c.encoded);
  }
}

bool is_uuid_v4_text(const std::string& text) {
  return text.size() == 36 && text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos &&
         parse_uuid(text).has_value();
}

//! Whether the platform's crypto users behave as they must without libcrypto: ids
//! still come (from the OS source), digests and encodings throw the loader's text.
//! Prints that text for the death test to match.
bool fails_as_without_libcrypto() {
  const std::string first = to_string(new_uuid_v4());
  const std::string second = to_string(new_uuid_v4());
  const bool expected = is_uuid_v4_text(first) && is_uuid_v4_text(second) && first != second;
  const auto& error = load_crypto();
  if (!error) return false;
  std::fprintf(stderr, "%s\n", error->c_str());
  const auto throws_the_loaders_text = [&](const auto& call) {
    try {
      call();
      return false;
    } catch (const std::runtime_error& e) {
      return e.what() == *error;
    }
  };
  return expected && throws_the_loaders_text([] { sha256("abc"); }) &&
         throws_the_loaders_text([] { base64_encode("abc"); });
}

// A process of its own for each case: libcrypto is loaded, or not, once per process.
TEST(Crypto, ALibcryptoThatCannotBeLoadedLeavesIdsToTheOsAndFailsDigestsWithTheLoadersText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* library;
    const char* text;
  };
  const Case cases[] = {
      {"libmorvaine-no-such-crypto.so.3",
       "libcrypto could not be loaded: libmorvaine-no-such-crypto.so.3: cannot open shared object file"},
      // Loads, but is not libcrypto.
      {"libc.so.6", "libcrypto lacks RAND_bytes: .*undefined symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(
        {
          detail::set_crypto_library(c.library);
          std::_Exit(fails_as_without_libcrypto() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.text);
  }
}

}  // namespace
}  // namespace morvaine::platform
