/*
 * The shared provider session: one login for all threads of a context.
 */
#ifndef CTK_TK_SESSION_H
#define CTK_TK_SESSION_H

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees a session record (NULL allowed); returns NULL. */
tkSession *freeSession(tkSession *sess);

#ifdef __cplusplus
}
#endif

#endif
