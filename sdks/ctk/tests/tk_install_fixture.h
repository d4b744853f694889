/*
 * Installation settings for the provider protocol tests, made at test time:
 * four lookup service key pairs (plsKey1..4), a provider key pair signed by
 * them, and a default identity with its own key pair, written into an INI
 * file that VX_INSTALL_SETTINGS names. No key is kept in the repository.
 * Keys are 1024 bits to keep the sanitised build quick.
 */
#ifndef CTK_TESTS_TK_INSTALL_FIXTURE_H
#define CTK_TESTS_TK_INSTALL_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lnuvacor.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace tkinstall {

struct KeyPair {
  std::string pub;
  std::string priv;
};

inline KeyPair generateKey(uint32_t bits = 1024) {
  std::vector<char> pub(4 * (bits / 8) + 103), priv(pub.size());
  size_t len = pub.size();
  EXPECT_EQ(ccGenerateRSAKey(bits, pub.data(), priv.data(), &len), VXEC_OK) << ccGetError();
  return {pub.data(), priv.data()};
}

inline std::string sign(const std::string &privKey, const std::string &hexMessage) {
  size_t len = 0;
  EXPECT_EQ(ccRSASign(privKey.c_str(), hexMessage.c_str(), nullptr, &len), VXEC_OUT_OF_MEMORY);
  std::vector<char> sig(len);
  EXPECT_EQ(ccRSASign(privKey.c_str(), hexMessage.c_str(), sig.data(), &len), VXEC_OK) << ccGetError();
  return sig.data();
}

/* A multi-line text as one INI value. */
inline std::string iniEscape(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

/* An identity file text of the given user with `eol` at the line ends. */
inline std::string identityFile(const KeyPair &key, int userId, const std::string &authLevel,
                                const std::string &eol = "\n", const std::string &vat = "") {
  std::string text = "UserID=" + std::to_string(userId) + eol + "KeyLength=1024" + eol + "ProviderID=1" + eol +
                     "AuthLevel=" + authLevel + eol + "PrivateKey=" + key.priv + eol + "PublicKey=" + key.pub + eol +
                     "KeyType=RSA" + eol + "KeyDate=2026/12/14 09:30:00" + eol + "ProviderName=Test Provider" + eol +
                     "OwnerType=organisation" + eol + "OwnerName=Test Owner" + eol +
                     "OwnerOrganisation=Test Organisation" + eol;
  if (!vat.empty()) text += "VATNumber=" + vat + eol;
  return text;
}

struct Installation {
  std::vector<KeyPair> pls;  // [0] unused, 1..4
  KeyPair provider;
  KeyPair identity;
  std::string defaultIdentity;
  std::string path;

  /* "index|signature|provider key" signed by lookup key `index` (1..4). */
  std::string providerData(int index) const {
    return std::to_string(index) + "|" + sign(pls.at(index).priv, provider.pub) + "|" + provider.pub;
  }

  /* Writes the settings with the given lookup host pattern and reloads. */
  void write(const std::string &hostPattern = "http://127.0.0.1:9/pls%d/") const {
    std::ofstream ini(path, std::ios::trunc);
    ini << "[toolkit]\n";
    for (int i = 1; i <= 4; ++i) ini << "plsKey" << i << " = " << pls[i].pub << "\n";
    ini << "plsHostPattern = " << hostPattern << "\n";
    ini << "defaultIdentity = " << iniEscape(defaultIdentity) << "\n";
    ini.close();
    setenv(TK_INSTALL_SETTINGS_ENV, path.c_str(), 1);
    tkReloadInstallSettings();
  }
};

/* The process's one installation, made on first use. */
inline const Installation &installation() {
  static const Installation made = [] {
    Installation inst;
    inst.pls.resize(5);
    for (int i = 1; i <= 4; ++i) inst.pls[i] = generateKey();
    inst.provider = generateKey();
    inst.identity = generateKey();
    inst.defaultIdentity = identityFile(inst.identity, 1, "0");
    inst.path = ::testing::TempDir() + "tk_install_" + std::to_string(getpid()) + ".ini";
    inst.write();
    return inst;
  }();
  return made;
}

}  // namespace tkinstall

#endif
