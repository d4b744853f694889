/*
 * The record behind a vuType handle, read by the containers (lists copy its
 * functions, maps keep it) and by nothing else.
 */
#ifndef VU_TYPE_RECORD_H
#define VU_TYPE_RECORD_H

#include "vu_type.h"

struct typeSpec {
  vu_uint type;       /* VU_TYPE_TYPE_SPEC */
  bool heaped;        /* made at run time; false for the ready-made ones */
  vuHashFunc hash;    /* may be NULL */
  vuMatchFunc match;  /* may be NULL */
  vuCompFunc comp;    /* may be NULL */
  vuClearFunc free;   /* NULL for types that own nothing */
  vuCloneFunc in;     /* NULL: the caller form is stored as it is */
  vuPtr2TypeFunc out; /* NULL: the stored form is handed out */
};

#endif
