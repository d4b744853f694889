/*
 * Lists and blocking queues: the one sequence container of all native code.
 *
 * A vuList is a doubly linked list of pointer-sized items typed by a value
 * type (vu_type.h), with its own mutex. It serves as:
 *  - a plain sequence, also for results handed out by the engine's public
 *    interface (the caller releases them with vuListFree);
 *  - the hand-over queue between threads: producers append, a consumer takes
 *    the head with vuListTryPop;
 *  - a bounded blocking queue (vuListNewBound): at maxSize items writers wait
 *    for room, in arrival order when the list is `ordered` (the logger's queue
 *    holds 100,000 lines this way).
 *
 * Items go in and come out in the forms of vu_type.h: an insert takes the
 * caller form (for integer and boolean types the ADDRESS of the value; a
 * NULL one is refused with 64), the list stores `in(item)`; the DataTo
 * operations write the item into the caller's destination through `out`, or
 * store the stored form there. Removing an item into a destination hands an
 * owning item without `out` (StrDup, StrFree, PtrFree) over to the caller;
 * removing it without one releases it. The functions without DataTo return
 * the item as it was written into a NULL-initialised pointer-sized variable.
 *
 * Indexes: 0 is the first item, -1 the last; an index >= size or < -size
 * designates no item (77 for reads and removals).
 *
 * Walking (no lock: safe only while no other thread changes the list):
 *     vuListElmt e = vuListHead(list, NULL);
 *     for (void *item = vuListNextData(&e, NULL); e != NULL; item = vuListNextData(&e, NULL)) {
 *       if (drop(item)) vuListRemoveDataTo(list, &e, NULL);  // steps e back
 *     }
 *
 * Results: 0 success; 60 pop of an empty list; 64 missing list, element or
 * destination, or a sort without comparison; 77 bad handle, foreign element,
 * index out of range, removal of the head; 98 the list is being released
 * (also for writers waiting for room and readers waiting in a timed pop);
 * 325 removal from an empty list, vuListBind of an unbounded list. Codes of
 * the value type's `out` pass through.
 *
 * Waits for room and timed pops release the list's mutex while they wait
 * and are cancellation points (vu_thread.h).
 */
#ifndef VU_LIST_H
#define VU_LIST_H

#include <stdbool.h>

#include "vu_base.h"
#include "vu_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct List *vuList;
typedef struct ListElmt *vuListElmt;

/* --- Creation and release ------------------------------------------------ */

/* A new unbounded list. The list takes over `valueType` (may be NULL: items
 * are stored, handed out and dropped as they are); a handle that is not a
 * value type ends the process. */
vuList vuListNew(vuType valueType);
/* A list whose writers wait while it holds maxSize items; `ordered` lets
 * waiting writers go on in the order they started waiting. maxSize 0 gives
 * an unbounded list. */
vuList vuListNewBound(vuType valueType, uint32_t maxSize, bool ordered);
/* bound false lets writers pass the limit (those waiting at once, and those
 * that come later), true restores it. 325 for an unbounded list. */
int32_t vuListBind(vuList list, bool bound);
/* Removes and releases every item. */
int32_t vuListClear(vuList list);
/* Releases the list and its items. Writers waiting for room and readers
 * waiting in a timed pop are woken first and get 98; any other caller must
 * have stopped. Ignores anything that is not a list. Returns NULL. */
vuList vuListFree(vuList list);

/* --- Insertion (on a bounded list, after waiting for room) ---------------- */

/* After the last item. */
int32_t vuListAppendPtr(vuList list, const void *item);
/* Before the item the index designates, so that a non-negative index becomes
 * the new item's index and -1 puts it before the last item; an index that
 * designates no item appends. */
int32_t vuListInsertIdx(vuList list, int32_t index, const void *item);
/* Right before `elmt`; NULL or the head puts the item first. A writer
 * waiting for room while `elmt` is removed inserts where it stood. */
int32_t vuListInsertBefore(vuList list, vuListElmt elmt, const void *item);
/* Right after `elmt`; NULL or the head puts the item first. */
int32_t vuListInsertAfter(vuList list, vuListElmt elmt, const void *item);

/* --- Removal and access --------------------------------------------------- */

/* Steps *elmt back to its predecessor and removes the element, writing its
 * item into `dest` when given. */
int32_t vuListRemoveDataTo(vuList list, vuListElmt *elmt, void *dest);
void *vuListRemove(vuList list, vuListElmt *elmt, int32_t *code);
int32_t vuListRemoveIdxDataTo(vuList list, int32_t index, void *dest);
void *vuListRemoveIdx(vuList list, int32_t index, int32_t *code);
/* Removes the first item: 60 when the list is empty. */
int32_t vuListPopDataTo(vuList list, void *dest);
void *vuListPop(vuList list, int32_t *code);
/* Waits up to timeoutMs (0 or less: not at all) for an item, then removes
 * the first one: 60 when the list is still empty, 98 when it is released
 * meanwhile. */
int32_t vuListTryPopDataTo(vuList list, msec_t timeoutMs, void *dest);
void *vuListTryPop(vuList list, msec_t timeoutMs, int32_t *code);
/* Hands out the item at `index` without removing it (borrowed when it is a
 * stored pointer). 64 for a NULL destination. */
int32_t vuListIdxDataTo(vuList list, int32_t index, void *dest);
void *vuListIdxData(vuList list, int32_t index, int32_t *code);
/* The number of items, read without the lock; 0 for a bad handle. */
uint32_t vuListSize(vuList list, int32_t *code);
/* The items as strings joined by `delim` (NULL: none) in new text; "" for an
 * empty list; a NULL item adds nothing but its delimiter. No lock. */
alloc_chars vuListJoin(vuList list, trans_chars delim, int32_t *code);
/* Stable ascending sort by the value type's comparison (64 without one).
 * Items move between elements; the elements stay where they are. */
int32_t vuListSort(vuList list);

/* --- Walking (no lock, no quit check) -------------------------------------- */

/* The head, an element before the first item where every walk starts. */
vuListElmt vuListHead(vuList list, int32_t *code);
/* The last item's element; the head when the list is empty. */
vuListElmt vuListTail(vuList list, int32_t *code);
/* The next element; NULL after the last. */
vuListElmt vuListNextElmt(vuListElmt elmt, int32_t *code);
/* True when nothing follows the element. */
bool vuListElmtIsTail(vuListElmt elmt, int32_t *code);
/* True when the element is its list's head (takes the list's mutex; false
 * with code 98 while the list is released). */
bool vuListElmtIsHead(vuListElmt elmt, int32_t *code);
/* Moves *elmt to the next element and returns its item (through `out` when
 * the type has one; the code is then its result). After the last item *elmt
 * becomes NULL and the result is NULL with code 0. */
void *vuListNextData(vuListElmt *elmt, int32_t *code);
/* The same, writing the item into `dest`; a NULL dest only moves. */
int32_t vuListNextDataTo(vuListElmt *elmt, void *dest);

#ifdef __cplusplus
}
#endif

#endif
