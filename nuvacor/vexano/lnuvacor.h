/*
 * The cryptography library in one include: every cc function that the
 * toolkit and the box engine call. Each module's header tells its part:
 * cc_conventions.h (version, error text, padding schemes), cc_encoding.h
 * (the six encodings and their sizes), cc_cipher.h (algorithm strings),
 * cc_symmetric.h (strings, buffers and files), cc_digest.h (digests),
 * cc_random.h (random bytes, modular exponentiation), cc_rsa.h (RSA keys,
 * encryption and signatures), cc_box.h (X25519 boxes and their nonces).
 */
#ifndef NUVACOR_LNUVACOR_H
#define NUVACOR_LNUVACOR_H

#include "cc_box.h"
#include "cc_conventions.h"
#include "cc_digest.h"
#include "cc_encoding.h"
#include "cc_random.h"
#include "cc_rsa.h"
#include "cc_symmetric.h"

#endif
