/*
 * The secure-message container that carries box invitations: a text file of
 * "Key=Value" lines (".kxbx"), with the public data of the invitation in the
 * clear and the box's provider URL and access code encrypted under the
 * container key, which for an invitation is the box key. The key never
 * travels in the file: tkEncrypt registers a transaction with the provider,
 * handing the key and the file's SHA-256 to the clearing service
 * (tk_clearing.h), and tkDecrypt asks the clearing service for the key under
 * the hash of the file as read, so a file changed in any byte gets no key.
 *
 * The writer emits exactly these lines, in this order, each ended by a line
 * feed: Type, Recipient, Sender, SenderAddress, SenderInfo, Cipher,
 * CreationDate, Certificate, OwnerAddress, BoxId, BoxPermissions, BoxName,
 * BoxDescription (escaped), BoxZUid, BoxUid, ObjectName, ProviderUrl,
 * AccessCode (the last three encrypted, upper-case hexadecimal). The reader
 * is more lenient: keys in any case, values kept byte for byte up to the
 * line feed; it stops at a repeated key, a line without "=", a byte 0xFF or
 * the end of the data.
 *
 * The message record and its crypto object (tk_message.h) are filled by the
 * engine directly and through tkMsgSet; a message read by tkParse owns its
 * crypto object until freeMsg.
 */
#ifndef CTK_TK_CONTAINER_H
#define CTK_TK_CONTAINER_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_attachment.h"
#include "tk_context.h"
#include "tk_message.h"
#include "tk_proto.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif


/* --- Messages ------------------------------------------------------------------ */

/* A new message of `msgType` with the context's default validity and no
 * recipients. 64 for a missing out argument. */
int32_t newMsg(tkctx *ctx, tkMessage **out, int32_t msgType);
/* Sets one field from `text` (trimmed): the sender (lower case), a recipient
 * (lower case, added once; 72 for no e-mail address, 79 for a second one on
 * types 4 and 5), the subject, the body, the days (a positive number; blank
 * restores the default). 77 for other fields and bad days, 64 for none. */
int32_t tkMsgSet(tkMessage *msg, ytkMsgContent field, trans_chars text);
/* Frees the message and everything it owns. Always NULL. */
tkMessage *freeMsg(tkMessage *msg);
/* True for the message types 3 to 6. */
bool validateMsgType(int32_t msgType);
/* True for the provider's refusals that no retry changes: 13, 14, 17, 20 to
 * 25, 40 and 98. */
bool isPermanentError(int32_t code);

/* --- Writing -------------------------------------------------------------------- */

/* Writes the invitation container of `msg` (types 6 and 7) and registers its
 * transaction: *out is a new attachment owning the file name ("koravel_"
 * and the transaction ids, ".kxbx") and the text. Holds a registration of the
 * provider session for the whole run. 99 for no toolkit context, 77 for
 * another type (the last error names it), the session's, the cryptography
 * library's and the provider's codes. *out is untouched on failure. */
int32_t tkEncrypt(tkMessage *msg, tkAttachment **out);
/* Hashes the container text of `cr`, registers its transaction and makes the
 * attachment. 64 for missing arguments; the registration's code. */
int32_t getVxn(tkMessage *msg, cryptObj *cr, tkAttachment **out);
/* A new crypto object. For reading: an empty header map. For writing
 * (already decrypted): the container key is a copy of `boxKey`, or 32 random
 * bytes in hex, XORed with the body's SHA-256 when a body is given; the
 * algorithm "cbc-aes-256" and a fresh IV. 64 for a missing out argument, the
 * random source's code. */
int32_t newCryptoObj(tkctx *ctx, cryptObj **out, bool forWriting, trans_chars body, trans_chars boxKey);
/* 0; 64 for none, 77 for another record. */
int32_t freeCryptoObj(cryptObj *cr);

/* --- Reading -------------------------------------------------------------------- */

/* Reads a container into a new message that owns its crypto object (with the
 * container hash of these bytes). 64 for no bytes or no uid, 80 for a cipher
 * that is not allowed, 62 for a missing Type, BoxName, BoxDescription,
 * Recipient, SenderAddress or CreationDate, 59 for another Type or a
 * certificate of fewer than 12 fields, 332 for a BoxId missing or 0. *out is
 * untouched on failure. */
int32_t tkParse(tkctx *ctx, trans_bytes data, vusize length, tkMessage **out);
/* Scans the header lines into the crypto object's map (see above). 64 for no
 * bytes or no object, 77 for another record; otherwise 0, also when the scan
 * stopped early. */
int32_t parseHeaders(trans_bytes data, vusize length, cryptObj *cr);
/* Sets the algorithm and IV from the Cipher line. 80 for an algorithm other
 * than ecb-aes-256, cbc-aes-256 and cbc-tf-256 (in any case). */
int32_t checkHeaders(cryptObj *cr);
/* Replaces the message's identity by the one of its Certificate line (the
 * default identity's without one). 59 for fewer than 12 fields. */
int32_t parsePublicCert(tkMessage *msg);

/* Gets the container key from the clearing service and decrypts the box's
 * provider URL and access code into the message (boxKey, boxUrl,
 * accessCode). The box key and the access code are registered with the log
 * cleaner and masked; the provider URL is no secret and is logged as it
 * is. 77 for a message not made by tkParse, 325 when it
 * is already decrypted; the session's, the key request's and the
 * decryption's codes. */
int32_t tkDecrypt(tkMessage *msg);

/* Fetches the container `id` from the provider over the open session (no
 * registration is made) and reads it. A status reply gives its code and no
 * message; a status OK without a container gives 59. */
int32_t loadVxn(tkctx *ctx, trans_chars id, tkMessage **out);

#ifdef __cplusplus
}

/* Writes the 18 lines of the container of `msg` into cr->headers (a crypto
 * object for writing), encrypting the three protected values (ObjectName,
 * ProviderUrl, AccessCode) under its key and IV. 64 for missing arguments; the cipher's code (e.g. 64 for a message
 * without box URL or access code), the buffer then empty. */
int32_t tkWriteContainer(tkMessage *msg, cryptObj *cr);
#endif

#endif
