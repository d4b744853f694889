#include "cc_rsa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "test_support.h"

namespace {

/* A 1024-bit key pair made with OpenSSL, in the key-text form (minimal
 * INTEGER lengths, no sign bytes), and the same public key in standard DER
 * (a 00 sign byte before the modulus). */
const char kN[] =
    "9877B96D42F8E332ABECF4BF3E86A505E42E4F88DB6BA430A9111A1FCB28950F2BE251B3C463CB01308503523E7CF6CDD059CE3E91E3A0F66A"
    "D119825042612876CBF5EC1F17023AE6C37D6879CE500B7F26C202ADC15E68502E034FE0CAE81AE8E03864F61ADD7CD9A8551D2D420B1BC574"
    "905CD72075CD0DA3E23D01D01691";
const char kD[] =
    "6CC2CAF55416F30B4C7545C9BEB291B9782248FE1977D9B214886C984D75EF8ED90122C317CF101B131F6F5515DA52BC526A1DA3A8B2363A51"
    "CC4364201899F10782871C2BDC7197B948012D72CA0D6DB23701EE4ACDFB651239FDB148D5E7C730BA4E29A1D85565496B818D07C65D3A06AA"
    "10D96AEB4EED68B6F279DDC5A319";
const std::string kPub = std::string("308200880281") + "80" + kN + "0203010001";
const std::string kPriv = std::string("3082010B028180") + kN + "0203010001" + "028180" + kD;
const std::string kDerPub = std::string("30818902818100") + kN + "0203010001";
/* Every INTEGER length in the two-byte long form, as other tools write. */
const std::string kLongFormPub = std::string("3082008B02820080") + kN + "02820003010001";
/* The SEQUENCE with an indefinite length closed by end-of-contents. */
const std::string kIndefinitePub = std::string("3080028180") + kN + "02030100010000";
const std::string kLongFormPriv = std::string("3082010F02820080") + kN + "02820003010001" + "02820080" + kD;

/* RSASSA-PKCS1-v1_5 with SHA-1 over "abc" and over no bytes, made with
 * OpenSSL from the key above. */
const char kSigAbc[] =
    "587AFFF12D6946E49F70C3B679AF50E8D2FA0DC63AED4E68E8724690918D3C53B6D0C3E8159BD15A3828E89B4373EDC3D3A3666C6C435935D6"
    "D56FAFF4C15FDD5F5B695BEC1FF96725B65C9AF77BE9C68703FC416706DC88D91CADFE88730D19944E0F2CA6645317776A06F94A3798D684AF"
    "5B00E2680D1212BFF00558EBCDB3";
const char kSigEmpty[] =
    "8D6DD99865B468D927E544B8046FFA1D362B5560E83D75933E6CFD02B4DE6A15FF9A6B3259820088D39F5E2B3249EF30A0EC7C260954EE1C53"
    "039BE2CA79810247A2BF10ECE99CB292CC19D8290F666BADE404650A75F85907BF832B315328FE64051CDDFF49CFB7609E4CAF65CF96DD6A46"
    "C63D83BEFC1D0AC039B420707BC1";

struct Out {
  int32_t rc;
  std::string text;
};

template <class Fn>
Out sized(Fn call) {
  size_t len = 0;
  int32_t rc = call(static_cast<char *>(nullptr), &len);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  std::string out(len, '\x7f');
  rc = call(out.data(), &len);
  if (rc != VXEC_OK) return {rc, ""};
  EXPECT_EQ(len, out.size());
  out.resize(len - 1);
  return {rc, out};
}

Out sign(const std::string &priv, const char *msg) {
  return sized([&](char *out, size_t *len) { return ccRSASign(priv.c_str(), msg, out, len); });
}
Out encrypt(const std::string &pub, const std::string &msg) {
  return sized([&](char *out, size_t *len) { return ccRSAEncrypt(pub.c_str(), msg.c_str(), out, len); });
}
Out decrypt(const std::string &priv, const std::string &cipher) {
  return sized([&](char *out, size_t *len) { return ccRSADecrypt(priv.c_str(), cipher.c_str(), out, len); });
}

TEST(CcRsaKeyText, ConstantsHaveTheDocumentedSizes) {
  EXPECT_EQ(kPub.size(), 280u);
  EXPECT_EQ(kDerPub.size(), 280u); /* a shorter header, one sign byte more */
  EXPECT_EQ(kLongFormPub.size(), 286u);
}

TEST(CcRsaSign, KnownAnswersOfPkcs1v15Sha1) {
  const Out abc = sign(kPriv, "616263");
  ASSERT_EQ(abc.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(abc.text, kSigAbc);
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616263", kSigAbc), VXEC_OK) << ccGetError();
  /* The empty message signs the empty byte string. */
  const Out empty = sign(kPriv, "");
  ASSERT_EQ(empty.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(empty.text, kSigEmpty);
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "", kSigEmpty), VXEC_OK);
  /* Long-form INTEGER lengths with a leading zero read like minimal ones. */
  EXPECT_EQ(sign(kLongFormPriv, "616263").text, kSigAbc);
}

TEST(CcRsaVerify, ChangedOrMisSizedInputIsInvalid) {
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616264", kSigAbc), VXEC_GENERAL);
  EXPECT_EQ(std::string(ccGetError()).rfind("failed verifying: ", 0), 0u);
  std::string sig = kSigAbc;
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616263", sig.c_str()), VXEC_GENERAL);
  /* A signature one byte short or long is refused before it is read. */
  const std::string shortSig = std::string(kSigAbc).substr(2);
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616263", shortSig.c_str()), VXEC_GENERAL);
  EXPECT_STREQ(ccGetError(), "failed verifying: the signature has 127 bytes, the modulus 128");
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "", ""), VXEC_GENERAL);
  const std::string longSig = std::string(kSigAbc) + "00";
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616263", longSig.c_str()), VXEC_GENERAL);
}

TEST(CcRsaVerify, TextsWithNonHexCharactersAreInvalid) {
  /* Each would decode to the signed bytes if the other characters were
   * passed over. */
  const std::string sig = kSigAbc;
  for (const char *msg : {"616263PD", "61 62 63", "6162:63", "616263\n", "zz616263"}) {
    EXPECT_EQ(ccRSAVerify(kPub.c_str(), msg, kSigAbc), VXEC_INVALID_PARAMETER) << msg;
  }
  for (const std::string &bad : {sig + "PD", " " + sig, sig.substr(0, 10) + ":" + sig.substr(10) + "0"}) {
    EXPECT_EQ(ccRSAVerify(kPub.c_str(), "616263", bad.c_str()), VXEC_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(sign(kPriv, "6162  63").rc, VXEC_INVALID_PARAMETER);
}

TEST(CcRsaVerify, AcceptsStandardDerLongFormAndIndefiniteKeyTexts) {
  for (const std::string &pub : {kDerPub, kLongFormPub, kIndefinitePub, nuvacor_test::upper(kPub)}) {
    EXPECT_EQ(ccRSAVerify(pub.c_str(), "616263", kSigAbc), VXEC_OK) << pub << ": " << ccGetError();
    EXPECT_EQ(encrypt(pub, "616263").rc, VXEC_OK) << pub;
  }
  EXPECT_EQ(ccRSAVerify(kPriv.c_str(), "616263", kSigAbc), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Failed to parse RSA public key: BER decode error");
}

TEST(CcRsaKeys, MalformedKeysAreRefused) {
  /* n, e and d that no factoring can split (n is prime): refused, and
   * refused promptly. */
  const char primeModulus[] = "3082002702107FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF020105021066666666666666666666666666666665";
  EXPECT_EQ(sign(primeModulus, "00").rc, VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Failed to parse RSA key: input is not a valid RSA private key");
  /* e = d = 1. */
  const std::string unity = std::string("3082008A028180") + kN + "020101020101";
  EXPECT_EQ(sign(unity, "00").rc, VXEC_INVALID_PARAMETER);
  /* An even exponent does not pass the check of the public key. */
  const std::string evenE = std::string("308200880281") + "80" + kN + "0203010002";
  EXPECT_EQ(ccRSAVerify(evenE.c_str(), "616263", kSigAbc), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Rsa public key validation failed");
  EXPECT_EQ(sign("3082", "00").rc, VXEC_INVALID_PARAMETER);
}

/* A key text (long-form lengths throughout) of the given INTEGERs, each
 * given as its magnitude's hexadecimal digits. */
std::string keyText(std::initializer_list<std::string> integers) {
  auto length = [](size_t bytes) {
    char text[24];
    snprintf(text, sizeof text, "82%04zX", bytes);
    return std::string(text);
  };
  std::string content;
  for (const std::string &hex : integers) content += "02" + length(hex.size() / 2) + hex;
  return "30" + length(content.size() / 2) + content;
}

/* An odd magnitude of exactly `bits` bits, made of ones: no key, but it
 * reads like one and any arithmetic on it costs as much as on a real one. */
std::string ones(size_t bits) {
  const size_t lead = bits % 8 == 0 ? 8 : bits % 8;
  char first[3];
  snprintf(first, sizeof first, "%02X", (1u << lead) - 1);
  return first + std::string((bits - lead) / 4, 'F');
}

TEST(CcRsaKeys, KeyTextsBeyond16384BitsAreRefusedBeforeAnyArithmetic) {
  const std::string sig(2 * 16, 'A');
  /* At the limit the key is read and checked, and the signature's length
   * (not the modulus's) fails it. */
  const std::string atLimit = keyText({ones(16384), "010001"});
  EXPECT_EQ(ccRSAVerify(atLimit.c_str(), "00", sig.c_str()), VXEC_GENERAL);
  EXPECT_EQ(std::string(ccGetError()).rfind("failed verifying: ", 0), 0u) << ccGetError();

  struct Case {
    std::string key;
    bool priv;
    const char *prefix;
    size_t bits;
  };
  const Case cases[] = {
      {keyText({ones(16385), "010001"}), false, "Failed to parse RSA public key: ", 16385},
      {keyText({ones(32768), "010001"}), false, "Failed to parse RSA public key: ", 32768},
      /* A bogus exponent used to keep the factoring busy for 40 s. */
      {keyText({ones(65536), "03", ones(65535)}), true, "Failed to parse RSA key: ", 65536},
      {keyText({std::string(kN), ones(16385), std::string(kD)}), true, "Failed to parse RSA key: ", 16385},
  };
  for (const Case &c : cases) {
    const int32_t rc = c.priv ? sign(c.key, "00").rc : ccRSAVerify(c.key.c_str(), "00", sig.c_str());
    EXPECT_EQ(rc, VXEC_INVALID_PARAMETER) << c.bits;
    EXPECT_EQ(ccGetError(), std::string(c.prefix) + "a key integer of " + std::to_string(c.bits) +
                                " bits exceeds the largest key size of 16384 bits")
        << c.bits;
  }
  const std::string big = keyText({ones(32768), "010001"});
  EXPECT_EQ(encrypt(big, "00").rc, VXEC_INVALID_PARAMETER);
  const std::string bigPriv = keyText({ones(65536), "03", ones(65535)});
  EXPECT_EQ(decrypt(bigPriv, std::string(2 * 8192, '1')).rc, VXEC_INVALID_PARAMETER);
}

TEST(CcRsaEncrypt, MessageSizeLimitsOfA1024BitKey) {
  const std::string bytes117(2 * 117, 'A');
  const Out ok = encrypt(kPub, bytes117);
  ASSERT_EQ(ok.rc, VXEC_OK) << ccGetError();
  EXPECT_EQ(ok.text.size(), 256u);
  EXPECT_EQ(decrypt(kPriv, ok.text).text, bytes117);
  for (size_t n : {118u, 129u}) {
    EXPECT_EQ(encrypt(kPub, std::string(2 * n, 'A')).rc, VXEC_GENERAL) << n;
  }
  EXPECT_EQ(encrypt(kPub, std::string(2 * 130, 'A')).rc, VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "The key is not large enough to encrypt the message");
}

TEST(CcRsaEncrypt, OutputSizeRule) {
  char out[257];
  size_t len = 256;
  EXPECT_EQ(ccRSAEncrypt(kPub.c_str(), "abcdef", out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 257u);
  EXPECT_STREQ(ccGetError(), "output buffer needs to be 257 bytes but is only 256 bytes");
  len = 257;
  EXPECT_EQ(ccRSAEncrypt(kPub.c_str(), "abcdef", out, &len), VXEC_OK);
  EXPECT_EQ(len, 257u);
  /* A lower-case message comes back upper case. */
  EXPECT_EQ(decrypt(kPriv, out).text, "ABCDEF");
  len = 5;
  EXPECT_EQ(ccRSAEncrypt(kPub.c_str(), "abcdef", nullptr, &len), VXEC_PARAMETER_NOT_SET);
}

TEST(CcRsa, ArgumentChecks) {
  char out[300];
  size_t len = sizeof out;
  EXPECT_EQ(ccRSAEncrypt(kPub.c_str(), "abc", out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Hex input must be even number of bytes");
  EXPECT_EQ(ccRSADecrypt(kPriv.c_str(), "abc", out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ccRSASign(kPriv.c_str(), "abc", out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "abc", kSigAbc), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Hex msg input must be even number of bytes");
  EXPECT_EQ(ccRSAVerify(kPub.c_str(), "ab", "abc"), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Hex signature input must be even number of bytes");
  EXPECT_EQ(ccRSAVerify(nullptr, "ab", kSigAbc), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccRSASign(kPriv.c_str(), nullptr, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccRSADecrypt(kPriv.c_str(), std::string(256, '0').c_str(), out, &len), VXEC_GENERAL);
}

TEST(CcGenerateRsaKey, SizesAndRefusals) {
  size_t len = 0;
  EXPECT_EQ(ccGenerateRSAKey(1024, nullptr, nullptr, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 615u);
  len = 0;
  EXPECT_EQ(ccGenerateRSAKey(2048, nullptr, nullptr, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 1127u);
  char pub[615], priv[615];
  len = 614;
  EXPECT_EQ(ccGenerateRSAKey(1024, pub, priv, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 614u);
  EXPECT_STREQ(ccGetError(), "The given 614 byte buffer isn't big enough. 615 Bytes are needed.");
  len = 615;
  EXPECT_EQ(ccGenerateRSAKey(0, pub, priv, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGenerateRSAKey(1024, nullptr, priv, &len), VXEC_PARAMETER_NOT_SET);
  /* Sizes whose buffers would overflow 32-bit arithmetic, or that no one
   * could wait for, are refused. */
  for (uint32_t bits : {16385u, 0xFFFFFFFFu}) {
    len = 0;
    EXPECT_EQ(ccGenerateRSAKey(bits, nullptr, nullptr, &len), VXEC_INVALID_PARAMETER) << bits;
  }
}

TEST(CcGenerateRsaKey, NewPairWorksBothWays) {
  char pub[615], priv[615];
  size_t len = sizeof pub;
  ASSERT_EQ(ccGenerateRSAKey(1024, pub, priv, &len), VXEC_OK) << ccGetError();
  EXPECT_EQ(len, 615u);
  const std::string pubText = pub, privText = priv;
  EXPECT_EQ(pubText.size(), 280u);
  EXPECT_EQ(pubText.substr(0, 4), "3082");
  EXPECT_EQ(privText.substr(0, 4), "3082");
  EXPECT_EQ(pubText.substr(pubText.size() - 10), "0203010001");

  const Out sealed = encrypt(pubText, "00112233445566778899aabbccddeeff");
  ASSERT_EQ(sealed.rc, VXEC_OK);
  EXPECT_EQ(decrypt(privText, sealed.text).text, "00112233445566778899AABBCCDDEEFF");

  const Out signature = sign(privText, "0123456789");
  ASSERT_EQ(signature.rc, VXEC_OK);
  EXPECT_EQ(signature.text.size(), 256u);
  EXPECT_EQ(ccRSAVerify(pubText.c_str(), "0123456789", signature.text.c_str()), VXEC_OK);
  EXPECT_EQ(ccRSAVerify(pubText.c_str(), "0123456788", signature.text.c_str()), VXEC_GENERAL);
}

}  // namespace
