/*
 * The process-wide pool of configured HTTP handles, so that consecutive
 * requests to one server through one proxy reuse their connection.
 */
#ifndef CTK_TK_POOL_H
#define CTK_TK_POOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Drops every idle handle and marks every lent one to be dropped when it is
 * given back. */
void cpClear(void);

#ifdef __cplusplus
}
#endif

#endif
