/*
 * The MIME builder: one e-mail (sender, To, Cc and Bcc recipients, subject,
 * a plain body with an optional HTML alternative, attachments) built into one
 * complete message text that the SMTP sender (tk_smtp.h) feeds to the mail
 * server, or that the engine hands to the provider when no mail server is
 * configured.
 *
 * A message is open from mimeNew until mimeEncode; afterwards it is closed
 * and every change answers 325 (VXEC_INVALID_STATE). The text is 7-bit:
 * header words that need it become RFC 2047 encoded words ("=?UTF-8?Q?"),
 * bodies travel quoted-printable (RFC 2045) with soft line breaks only, and
 * attachments in Base64. Lines end in CR LF; body lines stay within 76
 * characters, header lines are folded near 76 wherever a fold is possible
 * (an encoded word with its closing quote may run a little past it; an address
 * longer than that cannot be folded).
 *
 * Addresses and content types must be printable ASCII, names free of
 * control characters (CR, LF, ...); anything else is refused:
 * written into a header or handed to the mail server they would add header
 * lines or SMTP commands of their own.
 *
 * Recipient texts are borrowed: the caller keeps them alive until the
 * message has been encoded and sent. A message belongs to one thread.
 */
#ifndef CTK_TK_MIME_H
#define CTK_TK_MIME_H

#include <stdbool.h>
#include <stdint.h>

#include "vu_base.h"
#include "vu_list.h"
#include "vu_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer that receives libcurl's error text of a send. */
#define MIME_ERROR_SIZE 256

/* Called after each piece handed to the mail transfer with the fraction
 * sent so far. */
typedef void (*mimeProgressFunc)(float done, ptr userData);

/* One recipient; both texts borrowed. */
typedef struct mimeEmail {
  const char *name; /* may be NULL */
  const char *email;
} mimeEmail;

/* One attachment. */
typedef struct mimePart {
  char *fileName;    /* owned: the name shown in the message */
  char *mimeType;    /* owned, or the shared defaultMime (never freed) */
  vusize len;        /* byte count */
  const uint8_t *buf; /* the caller's bytes, or a file read into owned memory */
  bool freeBuf;      /* buf is owned */
} mimePart;

/* The content type of an attachment given without one. */
extern const char defaultMime[];

typedef struct mimeCtx {
  char *senderName; /* may be NULL */
  char *senderEmail;
  char *subject; /* may be NULL */
  char *txtBody;
  char *htmlBody; /* may be NULL */
  sec_t dateStamp; /* mimeNew's moment, the Date header */
  char *muaName;   /* product name + "_SMTPAgent", NULL without a product */
  vuList recips;   /* of mimeEmail *, made with the first one */
  vuList ccRecips;
  vuList bccRecips;
  vuList parts; /* of mimePart *, in order */
  vuString mime; /* the text while mimeEncode builds it */
  char *buf;     /* the finished message */
  vusize size;   /* its length */
  vusize offset; /* bytes already handed to the transfer */
  mimeProgressFunc progCb;
  char *errors; /* MIME_ERROR_SIZE bytes for libcurl's error text, or NULL */
} mimeCtx;

/* A new message from `senderEmail` (required) with copies of the texts; the
 * Date is now; `productName` (may be NULL) names the X-Mailer; `errors` asks
 * for libcurl's error text of the send (mimeErrors). NULL for a missing
 * sender address, or a sender address or name holding a control character. */
mimeCtx *mimeNew(trans_chars senderEmail, trans_chars senderName, trans_chars subject, trans_chars productName,
                 bool errors);
/* Frees the message and everything it owns; NULL is ignored. Returns NULL. */
mimeCtx *mimeFree(mimeCtx *msg);

/* Replaces the HTML body (`html`) or the plain body with a copy of `text`
 * (may be NULL). 64 for a missing message, 325 once encoded. */
int32_t mimeSetBody(mimeCtx *msg, trans_chars text, bool html);
/* Appends a To, Cc or Bcc recipient (borrowed texts; `name` may be NULL).
 * 64 for a missing message or address, 77 for an address or name with a
 * control character, 325 once encoded. */
int32_t mimeAddTo(mimeCtx *msg, trans_chars email, trans_chars name);
int32_t mimeAddCc(mimeCtx *msg, trans_chars email, trans_chars name);
int32_t mimeAddBcc(mimeCtx *msg, trans_chars email);

/* Appends an attachment of type `mimeType` (NULL: defaultMime). With `data`
 * the caller's bytes are used in place (they must live until the message is
 * encoded): `length` of them, or the text length of `data` when `length` is
 * negative; the name is a copy of `fileName` or "Attachment". Without data
 * the file `fileName` is read whole and shown by its base name; the reader's
 * code when that fails (nothing is added). 64 for a missing message, 77 for
 * a content type with a control character, 325 once encoded. */
int32_t mimeAttachData(mimeCtx *msg, trans_chars fileName, trans_chars mimeType, trans_ptr data, int64_t length);

/* Builds the whole message into buf/size and closes the message. 64 for a
 * missing message, no To recipient or no body (an HTML-only message gets a
 * plain body derived from the HTML), 325 when it was encoded before (also
 * after an encoding that failed), the encoder's code for an attachment that
 * cannot be encoded (last error set). */
int32_t mimeEncode(mimeCtx *msg);

/* libcurl's read callback over an encoded message (`userData`): copies the
 * next bytes into `dest`, returns their count, 0 at the end. */
size_t mimeReader(char *dest, size_t size, size_t count, void *userData);

/* Hands the error buffer over (the caller frees it); the message keeps none.
 * NULL for a missing message or one without error reporting. */
alloc_chars mimeErrors(mimeCtx *msg);

/* Destructors of the list values; return NULL. */
mimeEmail *mimeEmailFree(mimeEmail *email);
mimePart *mimePartFree(mimePart *part);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace tk::mime {

/* The pieces of the message text, for the mail sender and the tests. Each
 * writes at `column` (characters already on the line) and returns the new
 * column. `quoted`: the text stands inside double quotes (a display name, a
 * file name), where a quote or backslash is written encoded. */
int encodedLen(std::string_view text, bool quoted = false);
int add2047(std::string &out, std::string_view text, int column, bool quoted = false);
int addEmail(std::string &out, std::string_view email, const char *name, int column);
void addQp(std::string &out, std::string_view text);
/* True when the text holds a byte below 0x20 or 0x7F. */
bool hasControl(std::string_view text);
/* True when the text can stand in a header as it is: printable ASCII only.
 * Addresses and content types cannot be encoded words, so they must be. */
bool isPlainHeaderText(std::string_view text);

}  // namespace tk::mime
#endif

#endif
