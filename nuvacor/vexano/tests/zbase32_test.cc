/*
 * Checks the z-base-32 filters against fixed texts, by round trips and under concurrent first use.
 * The two helpers run a whole string through a filter into a string sink, and the tests compare
 * what comes out. The last test also reads the decoder's lookup table directly, once its threads
 * have finished.
 */
#include "zbase32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <cryptopp/filters.h>

namespace {

std::string encode(const std::string &bytes) {
  std::string text;
  // Passing true pumps the whole input and the message end within the constructor, which flushes
  // the last partial character before text is returned. Each filter owns the next one, while text
  // is held by reference.
  CryptoPP::StringSource(bytes, true, new ZBase32Encoder(new CryptoPP::StringSink(text)));
  return text;
}

std::string decode(const std::string &text) {
  std::string bytes;
  CryptoPP::StringSource(text, true, new ZBase32Decoder(new CryptoPP::StringSink(bytes)));
  return bytes;
}

// "abc" is 01100 00101 10001 00110 0011, and the last group is filled to 00110. The values 12, 5,
// 17, 6, 6 select c, f, t, g, g.
TEST(ZBase32, KnownTexts) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"abc", "cftgg"},
      {std::string(1, '\0'), "yy"},
      {std::string(1, '\xff'), "9h"},
      {std::string(5, '\0'), "yyyyyyyy"},
      {std::string(5, '\xff'), "99999999"},
      /* The alphabet in order: 0x00 0x44 0x32 0x14 0xc7 ... is 0 1 2 ... 31. */
      {std::string("\x00\x44\x32\x14\xc7\x42\x54\xb6\x35\xcf\x84\x65\x3a\x56\xd7\xc6\x75\xbe\x77\xdf", 20),
       "ybndrfg8ejkmcpqxot1uwisza345h769"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(decode(c.text), c.bytes) << c.text;
  }
}

TEST(ZBase32, DecodingSkipsCharactersOutsideTheLowerCaseAlphabet) {
  EXPECT_EQ(decode("CFTGG"), "");
  EXPECT_EQ(decode("c-f t\ng=g"), "abc");
  /* 7 characters carry 35 bits: four whole bytes, three bits dropped. */
  EXPECT_EQ(decode(encode("abcd")).size(), 4u);
}

TEST(ZBase32, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    // This is 8n/5 rounded up: 3 bytes give 28/5 = 5 characters, and 0 bytes give 0.
    EXPECT_EQ(encode(bytes).size(), (8 * bytes.size() + 4) / 5);
    EXPECT_EQ(decode(encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(ZBase32, LookupTableIsCompleteForThreadsArrivingTogether) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = decode("cftgg"); });
  }
  for (auto &t : threads) t.join();
  for (const auto &s : seen) EXPECT_EQ(s, "abc");
  const int *table = ZBase32Decoder::GetDefaultDecodingLookupArray();
  EXPECT_EQ(table['y'], 0);
  EXPECT_EQ(table['9'], 31);
  EXPECT_EQ(table['Y'], -1);
  EXPECT_EQ(table['l'], -1);
}

}  // namespace
