/*
 * Causes told once. A failure that lasts (a provider whose certificate does
 * not verify, a folder that cannot be written, no file descriptor left)
 * meets every request while it lasts, but the user is to be told of it once,
 * when it begins, not once per request. A context keeps the causes it has
 * told of, each with the second it was last met; a cause ends when its
 * caller knows it went away (the provider answered again), or when it has
 * not been met for a quiet time the caller chooses, so that a cause coming
 * back later is told again.
 *
 * A cause is a text of the caller's (for example "tls|<provider URL>"). The
 * record belongs to the context: newContext makes it, freeContext frees it.
 * Any thread; every call takes the record's own lock.
 */
#ifndef CTK_TK_NOTICE_H
#define CTK_TK_NOTICE_H

#include <string_view>

#include "tk_context.h"
#include "vu_base.h"

/* The told causes of one context (opaque). */
struct tkNotices;

/* A new, empty record, and its release (NULL is ignored). */
tkNotices *tkNoticesNew();
void tkNoticesFree(tkNotices *notices);

/* Meets `cause` at second `now` and tells whether it begins: true when it
 * was not told yet, when it was ended (tkNoticeEnd), or when it was last met
 * more than `quiet` seconds before `now` (a `quiet` of 0 or less never lets
 * it end by time). The meeting is noted either way, so a cause met often
 * enough never begins again while it lasts. False without a context. */
bool tkNoticeBegins(tkctx *ctx, std::string_view cause, sec_t now, sec_t quiet);

/* Ends `cause`: its next meeting begins it again. True when it was told. */
bool tkNoticeEnd(tkctx *ctx, std::string_view cause);

#endif
