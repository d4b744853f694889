/*
 * The invitation container reader. Input: a container file. It is read into
 * a message; the three encrypted values of one that reads are decrypted under
 * a fixed key as after the clearing service's answer. The box description's
 * escaping is checked on the way: unescaping an escaped text gives it back
 * (carriage returns aside, which escaping drops).
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine_services.h"
#include "fuzz_input.h"
#include "tk_container.h"
#include "toolkit_context.h"

namespace {

constexpr char kContainerKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

tkctx *context() {
  static tkctx *ctx = fuzz::makeToolkitContext();
  return ctx;
}

void checkEscape(const std::string &text) {
  char *escaped = escape(text.c_str());
  if (escaped == nullptr) fuzz::fail("escape gave NULL");
  FUZZ_CHECK(strpbrk(escaped, "\t\n\r\"") == nullptr, "escaped text keeps a special character");
  unescape(escaped);
  std::string expected;
  for (const char c : text) {
    if (c != '\r') expected += c;
  }
  FUZZ_CHECK(expected == escaped, fuzz::shown(text) + " came back as " + fuzz::shown(escaped));
  free(escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  checkEscape(text.c_str());
  tkMessage *msg = nullptr;
  if (tkParse(context(), data, size, &msg) != 0) return 0;
  FUZZ_CHECK(msg != nullptr && msg->cr != nullptr, "a container read without message");
  FUZZ_CHECK(msg->boxName != nullptr && msg->boxDesc != nullptr && msg->sender != nullptr && msg->date != nullptr &&
                 msg->uid != nullptr && msg->identity != nullptr,
             "a container read without a required field");
  for (const char *name : {"providerurl", "accesscode", "objectname"}) {
    const char *value = nullptr;
    if (getStrHeaderRef(msg->cr->headerMap, name, &value) != 0) continue;
    int32_t code = 0;
    free(decryptString(context(), value, kContainerKey, msg->cr->cryptoAlgorithm, msg->cr->cryptoIV, false, name,
                       &code));
  }
  freeMsg(msg);
  return 0;
}
