/*
 * The provider configuration reader. Input: a configuration reply text in
 * which every "$PD" stands for a "providerData" member value that verifies
 * (signed at start-up by a lookup service key made for this run), so that
 * the reader gets past the signature to the logo and templates. A reply
 * that reads must carry the signed provider key.
 */
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "cc_rsa.h"
#include "fuzz_input.h"
#include "tk_config.h"
#include "tk_install.h"

namespace {

constexpr char kProviderKey[] = "0123456789ABCDEF0123456789ABCDEF";

/* "2|signature|provider key" under lookup key 2, installed for this run. */
const std::string &providerData() {
  static const std::string made = [] {
    const uint32_t bits = 512;
    size_t len = 4 * (bits / 8) + 103;
    std::vector<char> pub(len), priv(len);
    if (ccGenerateRSAKey(bits, pub.data(), priv.data(), &len) != 0) fuzz::fail("no lookup key", ccGetError());
    size_t sigLen = 0;
    (void)ccRSASign(priv.data(), kProviderKey, nullptr, &sigLen);
    std::vector<char> sig(sigLen);
    if (ccRSASign(priv.data(), kProviderKey, sig.data(), &sigLen) != 0) fuzz::fail("cannot sign", ccGetError());
    const std::string path = (fuzz::scratch() / "installation.ini").string();
    std::ofstream(path) << "[toolkit]\nplsKey2 = " << pub.data() << "\n";
    setenv(TK_INSTALL_SETTINGS_ENV, path.c_str(), 1);
    unsetenv("VX_PLSKEYID");
    tkReloadInstallSettings();
    return std::string("2|") + sig.data() + "|" + kProviderKey;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  for (size_t at = text.find("$PD"); at != std::string::npos; at = text.find("$PD", at + 1)) {
    text.replace(at, 3, providerData());
  }
  tkProviderConfig *config = nullptr;
  if (parseProviderConfig(&config, text.c_str()) != 0) return 0;
  FUZZ_CHECK(config != nullptr && config->key != nullptr && std::string(config->key) == kProviderKey,
             "a configuration read without the signed provider key");
  FUZZ_CHECK(config->logo != nullptr || config->logoLen == 0, "logo length without a logo");
  freeProviderConfig(config);
  return 0;
}
