/*
 * The provider configuration, fetched from the provider and verified against
 * the lookup service's keys.
 */
#ifndef CTK_TK_CONFIG_H
#define CTK_TK_CONFIG_H

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 64 when absent, 77 for another record, else 0. */
int32_t freeProviderConfig(tkProviderConfig *config);
int32_t freeAdConfig(tkAdConfig *ads);

#ifdef __cplusplus
}
#endif

#endif
