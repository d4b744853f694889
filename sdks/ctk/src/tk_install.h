/*
 * Settings of the installation: what differs between installations and must
 * not be written into the code — the public keys of the provider lookup
 * service and of the clearing service, the default identity, the lookup
 * hosts' name pattern, the message-id domain. They are read once from an INI
 * file, section [toolkit]: the file named by the environment variable
 * VX_INSTALL_SETTINGS, else /etc/vxbox/installation.ini.
 *
 * Keys: clearingKeyProduction, clearingKeyDevelopment (z-base-32 X25519
 * public keys), plsKey1 ... plsKey4 (lookup service public keys),
 * plsHostPattern, defaultIdentity, messageIdDomain; trustedCertificates
 * (an absolute path: a PEM file or a hashed folder of certificate
 * authorities that the HTTP client trusts beside the system's store, for a
 * provider that serves under a CA of its own; see tk_context.cc); for the
 * desktop program's update check: updateManifest (the manifest's URL),
 * updateKey (the Ed25519 public key that signs installers, 64 hexadecimal
 * digits), updatePage (the download page).
 */
#ifndef CTK_TK_INSTALL_H
#define CTK_TK_INSTALL_H

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TK_INSTALL_SETTINGS_ENV "VX_INSTALL_SETTINGS"
#define TK_INSTALL_SETTINGS_PATH "/etc/vxbox/installation.ini"
#define TK_INSTALL_TRUSTED_CERTIFICATES "trustedCertificates"

/* The setting's value, borrowed for the life of the process (until a reload),
 * or NULL when the file or the key is missing. */
perm_chars tkInstallSetting(trans_chars key);

/* Reads the file again (tests write their own). */
void tkReloadInstallSettings(void);

#ifdef __cplusplus
}
#endif

#endif
