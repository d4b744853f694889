/*
 * The records shared by the secure-message container (tk_container.h) and
 * the clearing service (tk_clearing.h): the message (tkMessage, also known
 * to the engine as boxInvite) and the crypto object of a container being
 * written or read (cryptObj), with the small accessors both modules use.
 * Both modules include this header; neither includes the other's.
 *
 * A message and its crypto object belong to one thread at a time.
 */
#ifndef CTK_TK_MESSAGE_H
#define CTK_TK_MESSAGE_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_attachment.h"
#include "tk_context.h"
#include "vu_base.h"
#include "vu_cleaner.h"
#include "vu_list.h"
#include "vu_map.h"
#include "vu_string.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : vu_uint { TK_TYPE_CRYPT_OBJ = 2357 };

/* The fields tkMsgSet takes (23, 26, 28, 29 and 32; others are refused). */
typedef enum ytkMsgContent {
  YTK_NO_MSG_OP = -1,
  YTK_SENDER = 23,
  YTK_SENDER_NAME = 24,
  YTK_SENDER_INFO = 25,
  YTK_RECIPIENT = 26,
  YTK_RECIPIENTS = 27,
  YTK_SUBJECT = 28,
  YTK_BODY = 29,
  YTK_BODY_EXT = 30,
  YTK_DATE = 31,
  YTK_DAYS = 32,
  YTK_ATTACHMENT_COUNT = 33,
  YTK_TYPE = 34,
  YTK_AUTH_LEVEL = 35,
  YTK_AUTH_NAME = 36,
  YTK_AUTH_ORG = 37,
  YTK_AUTH_TYPE = 38,
  YTK_AUTH_ISSUER = 39,
  YTK_AUTH_DATE = 40,
  YTK_HTML_MSG_BODY = 41,
  YTK_TEXT_MSG_BODY = 42,
} ytkMsgContent;

/* Steps of connect, login and transaction registration reported to
 * updateProgress. */
typedef enum ytkEventType {
  YTKE_OPEN = 1,
  YTKE_CONNECTING,
  YTKE_CALC_PARAMS,
  YTKE_LOGIN,
  YTKE_LOGIN_SUCCESS,
  YTKE_PREPARE_TRANSACTION,
  YTKE_START_TRANSACTION,
  YTKE_TRANSACTION_FAILED,
  YTKE_TRANSACTION_DONE,
} ytkEventType;

/* The crypto object of a container being written or read. */
typedef struct cryptObj {
  vu_uint type; /* TK_TYPE_CRYPT_OBJ */
  tkctx *ctx;
  vuList transActionIds; /* owned texts; NULL until there are any */
  vuList recipients;     /* owned texts */
  char *containerKey;    /* secret: 64 hexadecimal digits */
  char *containerHash;   /* SHA-256 of the container text, upper-case hex */
  char *cryptoAlgorithm;
  char *cryptoIV; /* 32 upper-case hex digits; NULL for ecb-aes-256 */
  bool isHtmlBody;
  tkAttachment *parts;
  vusize partSize;
  vuString headers; /* the container text being written */
  bool decrypted;
  vuMap headerMap; /* lower-case key -> value, both owned */
  trans_bytes encData;
  int32_t fileCnt;
  char *vxnContent;
} cryptObj;

typedef struct tkMessage {
  vu_uint type; /* TK_TYPE_MESSAGE */
  tkctx *ctx;
  int32_t msgType; /* ytkMsgType; 0 for a message read by tkParse */
  char *sender;
  char *subject;
  char *body;
  char *cleanBody;
  const char *processedBody;
  int32_t days;
  char *date;
  tkIdentity *identity;
  vuSet recipSet;        /* borrowed texts of `recipients` */
  vuList recipients;     /* owned texts, lower case */
  vuListElmt currentRecip;
  const char *recip1;
  char *senderName;
  char *owner;
  int64_t boxId;
  int32_t perms;
  char *boxName;
  char *boxDesc;
  char *hexUid;
  char *uid;
  char *boxUrl;     /* the box's provider URL: encrypted in the file, no secret in the log */
  char *accessCode; /* secret */
  char *boxKey;     /* secret */
  char *kxbContent;
  int32_t state;
  bool isValidated;
  bool isInvite;
  vuCleaner tokRepl;
  bool registered;
  cryptObj *cr;
} tkMessage;
typedef tkMessage boxInvite;

/* The handle as a message when it is one, else NULL. */
tkMessage *getYtkMessage(const void *handle);
/* Progress of connect, login and registration; nothing is shown. */
void updateProgress(tkctx *ctx, ytkEventType event);
/* The value of a header line (`key` in lower case; with a file number N > 0,
 * the line "key_N"): borrowed from the map, or a new copy with `copy`. 62 when
 * the line is missing, 64 for missing arguments. */
int32_t getStrHeader(vuMap map, trans_chars key, int32_t fileNo, char **out, bool copy);
int32_t getStrHeaderRef(vuMap map, trans_chars key, perm_chars *out);
int32_t getStrHeaderCp(vuMap map, trans_chars key, alloc_chars *out);
/* A header line read as a signed 32-bit decimal number. 62 when it is missing
 * or has no digits first, 64 for missing arguments. */
int32_t getIntHeader(vuMap map, trans_chars key, int32_t fileNo, int64_t *out);

#ifdef __cplusplus
}
#endif

#endif
