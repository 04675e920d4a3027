#include "auth/password.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::auth {
namespace {

TEST(PasswordTest, HashIsBcryptCost10AndVerifies) {
  const std::string pw72(72, 'p');
  std::string h = HashPassword(pw72);
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(VerifyPassword(pw72, h));
  EXPECT_FALSE(VerifyPassword(pw72 + "q", h));  // the 73rd byte is not silently dropped
  EXPECT_FALSE(VerifyPassword(std::string(71, 'p'), h));
  EXPECT_FALSE(VerifyPassword("", h));
  EXPECT_NE(HashPassword(pw72), h);  // fresh salt
}

TEST(PasswordTest, RefusesWhatBcryptWouldTruncate) {
  EXPECT_THROW(HashPassword(std::string(73, 'p')), PasswordError);
  EXPECT_THROW(HashPassword(std::string("abc\0def", 7)), PasswordError);
}

TEST(PasswordTest, VerifiesEveryBcryptPrefix) {
  // Hashes of "secret" written by other bcrypt implementations.
  for (const char* h : {"$2a$10$Kh8K7nUovoiCV1dKJx5bCOlLpF/rbsRLophKRRyinNSIhgvXjTmxS",
                        "$2b$10$R9swTUBeAWUlnyJUyAVUQeTtpOTNNnypoNImZu9NZJnJ2s70XB676",
                        "$2y$10$dUP1HhbqKWoY1qMoryELYef1fmy3fBiihmEfBJRVoawAdgNEgfvAi"}) {
    EXPECT_TRUE(VerifyPassword("secret", h)) << h;
    EXPECT_FALSE(VerifyPassword("Secret", h)) << h;
  }
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
  for (const char* h : {"", "secret", "$2b$10$abc", "$2x$10$R9swTUBeAWUlnyJUyAVUQeTtpOTNNnypoNImZu9NZJnJ2s70XB676",
                        "$1$abcdefgh$abcdefghijklmnopqrstuv",
                        "$2b$99$R9swTUBeAWUlnyJUyAVUQeTtpOTNNnypoNImZu9NZJnJ2s70XB676",
                        "$2b$10$R9swTUBeAWUlnyJUyAVUQeTtpOTNNnypoNImZu9NZJnJ2s70XB67!"}) {
    EXPECT_FALSE(VerifyPassword("secret", h)) << h;
  }
}

TEST(PasswordTest, GeneratedPasswords) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  EXPECT_EQ(GeneratePassword(4).size(), 14u);
  EXPECT_EQ(GeneratePassword(-1).size(), 14u);
  EXPECT_EQ(GeneratePassword(40).size(), 40u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = GeneratePassword(8);
    ASSERT_EQ(p.size(), 8u);
    bool upper = false, lower = false, digit = false, symbol = false;
    for (char c : p) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << p;
      upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
      lower |= std::islower(static_cast<unsigned char>(c)) != 0;
      digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
      symbol |= std::string("!@#$%^&*").find(c) != std::string::npos;
    }
    EXPECT_TRUE(upper && lower && digit && symbol) << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace orv::auth
