/*
 * The session record: release and the connected flag. The connect and login
 * exchanges and the use count live beside it as they are written.
 */
#include "tk_session.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vu_handle.h"

tkSession *freeSession(tkSession *sess) {
  if (vu::handleGet<tkSession>(sess, TK_TYPE_SESSION) == nullptr) return nullptr;
  if (sess->key != nullptr) explicit_bzero(sess->key, strlen(sess->key));
  for (char *text : {sess->url, sess->key, sess->providerName, sess->userLogin, sess->mainEmail, sess->confChkSum,
                     sess->serverRemainder}) {
    free(text);
  }
  *sess = tkSession{};
  free(sess);
  return nullptr;
}

bool tkSessionConnected(const tkSession *sess) {
  if (sess == nullptr) return false;
  return std::atomic_ref<bool>(const_cast<tkSession *>(sess)->connected).load();
}

void tkSessionVoid(tkSession *sess) {
  if (sess != nullptr) std::atomic_ref<bool>(sess->connected).store(false);
}
