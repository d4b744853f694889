/*
 * Transactions and key requests with the provider's clearing service.
 *
 * The key of a secure message never travels with it. The writer registers a
 * transaction ("newTransaction"): the container key followed by the
 * container hash, boxed for the clearing service, with the recipients,
 * subject, sender and validity; the provider answers with the transaction
 * ids that name the file. A recipient asks for the key ("requestKey") with
 * the container hash of the file as read (followed by the sender identity's
 * hash for an individual identity), boxed from a fresh one-time key pair, and
 * the first four hex digits of the SHA-256 of each recipient address; the
 * answer's "messageKey" is the container key boxed to that key pair, as an
 * answer to the request (cc_box.h: the nonce must follow the request's).
 *
 * Boxes for the clearing service use X25519 (cc_box.h) in z-base-32 to the
 * clearing key that the context chose when it was made. Both requests run on the provider session: callers hold
 * a registration of it.
 */
#ifndef CTK_TK_CLEARING_H
#define CTK_TK_CLEARING_H

#include <stdint.h>

#include "tk_message.h"
#include "vu_json.h"
#include "vu_list.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Boxes `payload` for the clearing service that `ctx` chose when it was made
 * from a new key pair: *boxed, and with `keyPair` the key pair text (public
 * "-" private, z-base-32), both new texts. 64 for missing arguments, 325 for
 * no clearing key in use; the cryptography library's code. A NULL `ctx`
 * takes the clearing service that the environment selects now
 * (tkChooseClearing). */
int32_t tkEncryptClearingData(const tkctx *ctx, trans_chars payload, alloc_chars *boxed, alloc_chars *keyPair);
/* The same for the clearing service that the environment selects now
 * (tkChooseClearing), for callers without a context. */
int32_t encryptClearingData(trans_chars payload, alloc_chars *boxed, alloc_chars *keyPair);

/* Registers the transaction of the container in `cr` (its key and hash):
 * on success cr->transActionIds holds the ids and msg->registered is set.
 * 64 for missing arguments, 77 for another record; the provider's code. */
int32_t registerTransaction(tkMessage *msg, cryptObj *cr);

/* The "tids" of a registration reply as a new list of texts (empty without
 * "tids"; the ids before a member that is no text). 64 for missing
 * arguments. */
int32_t parseNewTransaction(vuJson reply, vuList *tids);

/* Requests the container key of a read message: on success msg->cr holds
 * the key (masked in the log) and the transaction id. 64 for missing
 * arguments, 77 for other records, 62 for a certificate with user id 0, 99
 * when the identity cannot be hashed; the provider's code and those of
 * parseRequestKey. */
int32_t requestKey(tkMessage *msg);

/* Reads a decrypted key reply (freed here in every case): opens
 * "messageKey" with `keyPair` as the answer to `request` (the boxed request
 * text), then takes "tid". 64 for missing arguments; 59 for a reply without
 * "messageKey" (the crypto object untouched) or without "tid" (the key is
 * kept); the cryptography library's code, e.g. 59 for a nonce that does not
 * answer the request. */
int32_t parseRequestKey(tkMessage *msg, vuJson reply, trans_chars keyPair, trans_chars request);

#ifdef __cplusplus
}

/* The request bodies, exposed for tests. */
std::string tkTransactionJson(const tkMessage *msg, const char *boxedKeyAndHash);
std::string tkKeyRequestJson(const tkMessage *msg, const char *boxedKeyAndHash);
/* The recipient-side keyAndHash: the container hash, followed by the sender
 * identity's hash for a certificate with a user id above 1. 62 for user id
 * 0, 99 when hashing fails. */
int32_t tkRecipientKeyAndHash(const tkMessage *msg, std::string *out);
#endif

#endif
