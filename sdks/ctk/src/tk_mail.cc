/*
 * Mail through the provider: the "sendEmail" request on the session.
 */
#include "tk_mail.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "tk_misc.h"
#include "tk_proto.h"
#include "tk_session.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {

// Builds the request data as JSON and sends it with the MIME text over a registered session.
// tkSendEmail puts the boundary around the work, tkSendEmailUnsettled checks the arguments, takes
// the session, sends and releases, and sendEmailData makes the JSON text. JsonFree lets a
// unique_ptr free the writer on the early returns too.
struct JsonFree {
  void operator()(json *j) const { vuJsonFree(j); }
};

}  // namespace

namespace tk::mail {

std::string sendEmailData(trans_chars sender, vuList recipients, trans_chars mime) {
  const std::string from(vu::trimmed(sender));
  vu::UniqueText lower(vuUtf8ToLower(from.c_str()));
  // Hashes the same text that later travels as the form field, so the MIME text must not change
  // between the two.
  vu::UniqueText sig(tkSHA256(mime));
  std::unique_ptr<json, JsonFree> writer(vuJsonStart(true));
  if (!writer || lower == nullptr || sig == nullptr) return {};
  int32_t rc = vuJsonSetKeyStr(writer.get(), "from", lower.get());
  if (rc == VXEC_OK) rc = vuJsonStartKeyArray(writer.get(), "to");
  vuListElmt at = vuListHead(recipients, nullptr);
  // The end of the list shows in `at`, not in the item: a NULL item is written as an empty
  // address.
  for (void *item = vuListNextData(&at, nullptr); rc == VXEC_OK && at != nullptr;
       item = vuListNextData(&at, nullptr)) {
    const std::string address(vu::trimmed(item != nullptr ? static_cast<const char *>(item) : ""));
    rc = vuJsonSetStr(writer.get(), address.c_str());
  }
  if (rc == VXEC_OK) rc = vuJsonEndArray(writer.get());
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(writer.get(), "mimeSig", sig.get());
  const char *text = nullptr;
  if (rc == VXEC_OK) rc = vuJsonWrite(writer.get(), &text);
  // Copied here because the writer is destroyed on return.
  return rc == VXEC_OK && text != nullptr ? std::string(text) : std::string();
}

}  // namespace tk::mail

/* tkSendEmail without its boundary; see below. */
static int32_t tkSendEmailUnsettled(tkctx *ctx, trans_chars sender, vuList recipients, trans_chars mime) {
  if (ctx == nullptr || sender == nullptr || recipients == nullptr || mime == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  bool registered = false;
  int32_t rc = tkGetSessionFn(ctx, &registered, __func__, __FILE__, __LINE__);
  if (rc != VXEC_OK) return rc;
  const std::string data = tk::mail::sendEmailData(sender, recipients, mime);
  // A finished request holds at least its braces, so empty means that the hash or the writer
  // failed. Nothing is sent then, but the registration is still released below.
  if (data.empty()) {
    rc = VXEC_GENERAL;
  } else {
    rc = getEncodedResponse(ctx, data.c_str(), "sendEmail", true, false, nullptr, nullptr, mime);
  }
  if (registered) tkReleaseSessionFn(ctx, __func__, __FILE__, __LINE__);
  return rc;
}

int32_t tkSendEmail(tkctx *ctx, trans_chars sender, vuList recipients, trans_chars mime) {
  TK_BOUNDARY("sending mail");
  return tkBoundary.settle(tkSendEmailUnsettled(ctx, sender, recipients, mime));
}
