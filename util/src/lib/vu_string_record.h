/*
 * The record behind a vuString handle, shared by the string module and its
 * tests (which check the growth rule); no other module reads it.
 */
#ifndef VU_STRING_RECORD_H
#define VU_STRING_RECORD_H

#include "vu_base.h"

struct String {
  vu_uint type; /* VU_TYPE_STRING */
  char *start;  /* NUL-terminated after every change */
  vusize idx;   /* length of the text: index of the terminator */
  vusize len;   /* capacity of the buffer */
};

#endif
