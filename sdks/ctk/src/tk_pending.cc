/*
 * Operations of the session, the provider configuration and the identity
 * that the context calls before those modules exist: they hold nothing, so there is nothing to release.
 * Each moves to its module when the module is written.
 */
#include "tk_config.h"
#include "tk_identity.h"
#include "tk_session.h"

tkSession *freeSession(tkSession *) { return nullptr; }
int32_t freeProviderConfig(tkProviderConfig *config) {
  return config == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_INVALID_PARAMETER;
}
int32_t freeAdConfig(tkAdConfig *ads) { return ads == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_INVALID_PARAMETER; }
int32_t freeIdentity(tkctx *, tkIdentity *identity) {
  return identity == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_INVALID_PARAMETER;
}
