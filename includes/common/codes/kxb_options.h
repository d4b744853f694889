/*
 * Identifiers shared by the box engine, the provider toolkit below it and the
 * binding above it: the ids of the engine's configuration options
 * (KXB_conf_*), the network modes and the TLS choices of a mail connection.
 * The toolkit reads and writes some options by these ids through the engine's
 * services; the page scripts' generated tables carry the same numbers.
 */
#ifndef KXB_OPTIONS_H
#define KXB_OPTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The option ids of the settings table. */
typedef enum kxbCtxOpt {
  KXB_conf_NeedsConfig = 101,
  KXB_conf_NewHardware = 102,
  KXB_conf_BoxRoot = 103,
  KXB_conf_ChkSum = 104,
  KXB_conf_MaxFolderThreads = 105,
  KXB_conf_Email = 106,
  KXB_conf_Emails = 107,
  KXB_conf_Locale = 108,
  KXB_conf_Name = 109,
  KXB_conf_NetworkMode = 110,
  KXB_conf_InviteTemplate = 111,
  KXB_conf_ProviderLogo = 112,
  KXB_conf_ProviderHomepage = 113,
  KXB_conf_ProviderName = 114,
  KXB_conf_ProviderUrl = 115,
  KXB_conf_ProviderVersion = 116,
  KXB_conf_ProxyServer = 117,
  KXB_conf_ProxyPacFile = 118,
  KXB_conf_ProxyUser = 119,
  KXB_conf_ProxyPass = 120,
  KXB_conf_VexanoUser = 121,
  KXB_conf_VexanoPass = 122,
  KXB_conf_ReplyTo = 123,
  KXB_conf_SmtpCopyMe = 124,
  KXB_conf_SmtpIgnoreSslError = 125,
  KXB_conf_SmtpPass = 126,
  KXB_conf_SmtpPort = 127,
  KXB_conf_SmtpSender = 128,
  KXB_conf_SmtpServer = 129,
  KXB_conf_SmtpTlsUse = 130,
  KXB_conf_SmtpUser = 131,
  KXB_conf_SpeedDownload = 132,
  KXB_conf_SpeedUpload = 133,
  KXB_conf_ConnectTimeout = 134,
} kxbCtxOpt;

/* Values of KXB_conf_NetworkMode. */
enum { KXB_nm_None = 239, KXB_nm_Lazy = 240, KXB_nm_Standard = 241, KXB_nm_Aggressive = 242 };

/* Values of KXB_conf_SmtpTlsUse: the TLS choice of a mail connection. */
typedef enum kxbTlsUse {
  KXB_tls_Default = 0,  /* by port: 587 STARTTLS, 465 TLS, else STARTTLS when offered */
  KXB_tls_None = 1,     /* plain */
  KXB_tls_Tls = 2,      /* TLS from the first byte ("smtps") */
  KXB_tls_StartTls = 3, /* plain, upgraded by STARTTLS, which is required */
} kxbTlsUse;

#ifdef __cplusplus
}
#endif

#endif
