/*
 * Checks the PII helpers against literal inputs: authenticated encryption of strings, optional
 * wrappers that tolerate blank or plain values, a keyed lookup hash, and display masks. The strict
 * calls throw DecryptError on bad input, whereas the optional wrappers return nullopt or hand the
 * input back. Tests share only a constant key, so they can run in any order.
 */
#include "domain/identity/pii.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "domain/identity/validation.h"

namespace orv::identity {
namespace {

const std::string kPIIKey = "jwt-secret";

TEST(PIITest, EncryptionIsFreshAndReversible) {
  std::string a = encryptSecret("张三", kPIIKey);
  std::string b = encryptSecret("张三", kPIIKey);
  EXPECT_NE(a, b);
  EXPECT_EQ(decryptSecret(a, kPIIKey), "张三");
  EXPECT_EQ(decryptSecret(b, kPIIKey), "张三");
  // nonce (12) + 6 bytes + tag (16) = 34 bytes -> 48 base64 characters with padding
  EXPECT_EQ(a.size(), 48u);
  EXPECT_THROW(decryptSecret(a, "other"), DecryptError);
}

TEST(PIITest, DecryptFailures) {
  // Exactly 12 bytes after decoding.
  try {
    // Sixteen base64 characters decode to 12 bytes, which is a nonce with nothing after it.
    decryptSecret("AAAAAAAAAAAAAAAA", kPIIKey);
    // Without this, a call that returned normally would skip the catch and the test would pass.
    ADD_FAILURE();
  } catch (const DecryptError& e) {
    EXPECT_STREQ(e.what(), "decrypt secret failed");
  }
  EXPECT_THROW(decryptSecret("not base64!", kPIIKey), DecryptError);
  // Twenty characters give 15 bytes, leaving 3 after the nonce where the tag needs 16.
  EXPECT_THROW(decryptSecret("AAAAAAAAAAAAAAAAAAAA", kPIIKey), DecryptError);  // too short for a tag
  std::string tampered = encryptSecret("abc", kPIIKey);
  // The conditional guarantees a different character. Index 20 starts the sixth base64 group, so
  // byte 15 changes, just past 12 nonce and 3 text bytes.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decryptSecret(tampered, kPIIKey), DecryptError);
  // Authentic but not UTF-8.
  EXPECT_THROW(decryptSecret(encryptSecret("\xff\xfe", kPIIKey), kPIIKey), DecryptError);
}

TEST(PIITest, OptionalWrappers) {
  std::string enc = *EncryptOptional("  王五  ", kPIIKey);
  EXPECT_EQ(decryptSecret(enc, kPIIKey), "王五");
  // Fresh nonces make re-encryption visible: equality here means the value was recognised as
  // already encrypted and returned as is.
  EXPECT_EQ(EncryptOptional(enc, kPIIKey), enc);                     // idempotent
  EXPECT_EQ(EncryptOptional(" " + enc + " ", kPIIKey), enc);
  EXPECT_EQ(EncryptOptional("   ", kPIIKey), std::nullopt);
  EXPECT_EQ(DecryptOptional(enc, kPIIKey), "王五");
  EXPECT_EQ(DecryptOptional(std::nullopt, kPIIKey), std::nullopt);
  EXPECT_EQ(DecryptOptional("  ", kPIIKey), std::nullopt);
  EXPECT_EQ(DecryptOptional("plain name", kPIIKey), "plain name");
  // A wrong key yields the stored text, not an exception, so callers can receive ciphertext.
  EXPECT_EQ(DecryptOptional(enc, "other"), enc);
  // Unlike EncryptOptional, decryption does not trim first; the padded value comes back with its
  // space.
  EXPECT_EQ(DecryptOptional(" " + enc, kPIIKey), " " + enc);
}

TEST(PIITest, DeterministicHash) {
  auto h = DeterministicHash("11010519491231002x", kPIIKey);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 64u);
  // Trimming and uppercasing come before hashing, so a final x or X matches the same record.
  EXPECT_EQ(DeterministicHash("  11010519491231002x ", kPIIKey), DeterministicHash("11010519491231002X", kPIIKey));
  EXPECT_NE(DeterministicHash("11010519491231002X", "other"), h);
  EXPECT_EQ(DeterministicHash(" ", kPIIKey), std::nullopt);
  // HMAC-SHA256(key "key", "ABC") computed independently.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>("ABC"), 3, mac, &len);
  char hex[65];
  // Each call writes two digits and a terminator; the last fills hex[62] to hex[64].
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  EXPECT_EQ(DeterministicHash("abc", "key"), std::string(hex));
}

TEST(PIITest, Masks) {
  // ID masks depend on length: 18 characters keep 6 and 4, 9 and 15 keep 4 and 4, and 8 or fewer
  // show only stars. Nine characters therefore grow to twelve.
  struct Case { std::optional<std::string> in; std::optional<std::string> name, id; } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"张", "*", "****"},
      {"  ", std::nullopt, "****"},
      {"", std::nullopt, "****"},
      {"张三", "张*", "****"},
      {"11010519491231002x", "1*****************", "110105********002X"},
      {"110105491231002", "1**************", "1101****1002"},
      {"123456789", "1********", "1234****6789"},
      {"12345678", "1*******", "****"},
  };
  EXPECT_EQ(MaskName("欧阳娜娜"), "欧***");  // characters, not bytes
  for (const auto& c : cases) {
    EXPECT_EQ(MaskName(c.in), c.name) << c.in.value_or("<none>");
    EXPECT_EQ(MaskIDCard(c.in), c.id) << c.in.value_or("<none>");
  }
}

}  // namespace
}  // namespace orv::identity
