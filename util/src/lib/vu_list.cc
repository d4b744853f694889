/*
 * Lists and blocking queues.
 *
 * A list is a sentinel (the head, whose `prev` points to itself) followed by
 * the item elements. One mutex guards everything but the counts that are
 * read without it (size, the quit flag, the numbers of waiting writers and
 * readers), which are atomics changed only under the mutex.
 *
 * A bounded list keeps, while writers wait for room, each inserter's
 * position (the element it inserts before or after, which a removal moves
 * to a neighbour) and, when ordered, the waiting writers' tickets in arrival
 * order: only the writer holding the first ticket may take free room. Both
 * are bookkept by a scope object of the waiting writer, so that a writer
 * leaving by 98 or by cancellation takes its entries with it.
 *
 * Every lock is a std::unique_lock and every wait releases the mutex through
 * vu_thread_internal.h, so a thread cancelled while it waits leaves the list
 * unlocked and its counts right.
 */
#include "vu_list.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vu_handle.h"
#include "vu_list_record.h"
#include "vu_thread_internal.h"
#include "vu_time.h"
#include "vu_type_record.h"

namespace {

/* Longest timed pop (a century): keeps deadlines within the clock's range. */
constexpr msec_t kMaxPopWaitMs = 100LL * 366 * 24 * 3600 * 1000;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(List, type) == 0 && offsetof(ListElmt, type) == 0, "the type word must lead the record");
#pragma GCC diagnostic pop

namespace {

using Lock = std::unique_lock<std::mutex>;

List *ListGet(vuList list, int32_t *code = nullptr) { return vu::handleGet<List>(list, VU_TYPE_LIST, code); }

ListElmt *ListElmtGet(vuListElmt elmt, int32_t *code = nullptr) {
  return vu::handleGet<ListElmt>(elmt, VU_TYPE_LIST_ELMT, code);
}

void setCode(int32_t *code, int32_t value) {
  if (code != nullptr) *code = value;
}

/* The quit check: 98 before taking the mutex and again right after. */
int32_t lockUnlessQuitting(List *l, Lock &lock) {
  if (l->doQuit.load()) return VXEC_USER_ABORT;
  lock = Lock(l->mux);
  return l->doQuit.load() ? VXEC_USER_ABORT : VXEC_OK;
}

void freeElement(ListElmt *e) {
  std::unique_ptr<ListElmt> owned(e);
  owned->type = 0;
  owned->list = nullptr;
}

/* The element an index designates, or NULL. */
ListElmt *elementAt(List *l, int32_t index) {
  const int64_t size = l->size.load();
  if (index >= 0) {
    if (index >= size) return nullptr;
    ListElmt *e = l->head->next;
    for (int32_t i = 0; i < index; ++i) e = e->next;
    return e;
  }
  const int64_t back = -static_cast<int64_t>(index);
  if (back > size) return nullptr;
  ListElmt *e = l->tail;
  for (int64_t i = 1; i < back; ++i) e = e->prev;
  return e;
}

/* Links a new element holding `data` after `at`. */
void linkAfter(List *l, ListElmt *at, void *data) {
  auto e = std::make_unique<ListElmt>();
  e->list = l;
  e->prev = at;
  e->data = data;
  e->next = at->next;
  if (at->next != nullptr) {
    at->next->prev = e.get();
  } else {
    l->tail = e.get();
  }
  at->next = e.release();
  l->size.fetch_add(1);
  l->hasEntries.notify_one();
}

/* With the mutex held: tells waiting writers that there is room. In an
 * ordered list only the first ticket may take it, so all of them look. */
void wakeWriters(List *l) {
  if (l->ordered) {
    l->hasRoom.notify_all();
  } else {
    l->hasRoom.notify_one();
  }
}

/* With the mutex held, after a writer or reader stopped waiting: the last
 * one to leave a list being released lets vuListFree go on. */
void leftWait(List *l) {
  if (l->doQuit.load() && l->waiters.load() == 0 && l->readers.load() == 0) l->allLeft.notify_all();
}

/* Removes `e` with the mutex held, handing its item to `dest` when given. */
int32_t removeElement(List *l, ListElmt *e, void *dest) {
  if (e == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (l->size.load() == 0) return VXEC_INVALID_STATE;
  if (e == l->head) return VXEC_INVALID_PARAMETER;

  int32_t rc = VXEC_OK;
  if (dest != nullptr) {
    if (l->valOut != nullptr) {
      rc = l->valOut(e->data, dest);
    } else {
      *static_cast<void **>(dest) = e->data;
      e->data = nullptr; /* the caller owns it now */
    }
  }
  if (l->destroy != nullptr && e->data != nullptr) l->destroy(e->data);
  e->data = nullptr;

  e->prev->next = e->next;
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    l->tail = e->prev;
  }
  l->size.fetch_sub(1);

  /* A waiting insert lands where the removed element stood. */
  for (ListElmtCur *cur : l->currents) {
    if (cur->elmt != e) continue;
    if (!cur->before) {
      cur->elmt = e->prev;
    } else if (e->next != nullptr) {
      cur->elmt = e->next;
    } else {
      cur->elmt = l->tail;
      cur->before = false;
    }
  }
  if (l->maxSize > 0 && l->size.load() < l->maxSize) wakeWriters(l);
  freeElement(e);
  return rc;
}

/* Bookkeeping of one writer inside the wait for room; its destructor also
 * runs when the writer leaves by cancellation, with the mutex held again. */
class RoomWait {
 public:
  RoomWait(List *l, ListElmtCur *pos) : l_(l), pos_(pos) { l_->waiters.fetch_add(1); }
  ~RoomWait() {
    if (registered_) std::erase(l_->currents, pos_);
    if (ticketed_) std::erase(l_->tickets, ticket_);
    l_->waiters.fetch_sub(1);
    /* A writer leaving by cancellation may have taken a wake-up meant for
     * room that it no longer uses, or held the first ticket: hand it on. */
    if (l_->waiters.load() > 0 && (l_->size.load() < l_->maxSize || l_->unBound.load())) wakeWriters(l_);
    leftWait(l_);
  }
  RoomWait(const RoomWait &) = delete;
  RoomWait &operator=(const RoomWait &) = delete;

  /* Waits until the list has room for this writer: 0, or 98 when the list
   * is released meanwhile. */
  int32_t wait() {
    /* An unbound list lets a newcomer pass as it lets the waiting ones: no
     * wake-up may ever come while the list stays over its limit. */
    if (l_->size.load() < l_->maxSize || l_->unBound.load()) return VXEC_OK;
    if (pos_ != nullptr && pos_->elmt != l_->head) {
      l_->currents.push_back(pos_);
      registered_ = true;
    }
    if (l_->ordered) {
      ticket_ = l_->nextTicket++;
      l_->tickets.push_back(ticket_);
      ticketed_ = true;
    }
    for (;;) {
      vu::condWait(l_->hasRoom, l_->mux);
      if (l_->doQuit.load()) return VXEC_USER_ABORT;
      if (l_->size.load() >= l_->maxSize && !l_->unBound.load()) continue;
      if (!l_->ordered) return VXEC_OK;
      if (l_->tickets.front() == ticket_) {
        l_->tickets.pop_front();
        ticketed_ = false;
        /* The next ticket may have woken before this one and gone back to
         * waiting: let it look again. */
        if (!l_->tickets.empty()) l_->hasRoom.notify_all();
        return VXEC_OK;
      }
    }
  }

 private:
  List *l_;
  ListElmtCur *pos_;
  bool registered_ = false;
  bool ticketed_ = false;
  uint64_t ticket_ = 0;
};

enum class Where { Tail, Index, Before, After };

int32_t insertItem(vuList list, Where where, int32_t index, vuListElmt ref, const void *item) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  if (item == nullptr && l->inReadsItem) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;

  ListElmtCur pos{nullptr, false};
  if (where == Where::Before || where == Where::After) {
    if (ref != nullptr) {
      ListElmt *e = ListElmtGet(ref);
      if (e == nullptr || e->list != l) return VXEC_INVALID_PARAMETER;
      pos.elmt = e;
    }
    if (pos.elmt == nullptr || pos.elmt == l->head) {
      pos = {l->head, false}; /* first */
    } else {
      pos.before = where == Where::Before;
    }
  }
  if (l->maxSize > 0) {
    RoomWait room(l, pos.elmt != nullptr ? &pos : nullptr);
    if ((rc = room.wait()) != VXEC_OK) return rc;
  }

  void *data = l->valIn != nullptr ? l->valIn(item) : const_cast<void *>(item);
  switch (where) {
    case Where::Tail:
      linkAfter(l, l->tail, data);
      break;
    case Where::Index: {
      ListElmt *at = elementAt(l, index);
      linkAfter(l, at != nullptr ? at->prev : l->tail, data);
      break;
    }
    case Where::Before:
    case Where::After:
      linkAfter(l, pos.before ? pos.elmt->prev : pos.elmt, data);
      break;
  }
  return VXEC_OK;
}

/* Writes the item of `e` into `dest` without removing it. */
int32_t handOut(List *l, ListElmt *e, void *dest) {
  if (l->valOut != nullptr) return l->valOut(e->data, dest);
  *static_cast<void **>(dest) = e->data;
  return VXEC_OK;
}

List *newList(vuType valueType, uint32_t maxSize, bool ordered) {
  typeSpec *spec = nullptr;
  if (valueType != nullptr && (spec = vu::typeSpecGet(valueType)) == nullptr) {
    vuAbortm("Failed list creation due an invalid valSpec parameter");
  }
  auto l = std::make_unique<List>();
  if (spec != nullptr) {
    l->destroy = spec->free;
    l->valIn = spec->in;
    l->valOut = spec->out;
    l->valSort = spec->comp;
    l->inReadsItem = vu::typeInReadsItem(spec->in);
    vuTypeFree(valueType);
  }
  auto sentinel = std::make_unique<ListElmt>();
  sentinel->list = l.get();
  sentinel->prev = sentinel.get();
  l->head = l->tail = sentinel.release();
  if (maxSize > 0) {
    l->maxSize = maxSize;
    l->ordered = ordered;
  }
  return l.release();
}

template <class Op>
void *returningItem(int32_t *code, Op op) {
  void *item = nullptr;
  setCode(code, op(&item));
  return item;
}

}  // namespace

/* --- Creation and release ---------------------------------------------- */

vuList vuListNew(vuType valueType) { return newList(valueType, 0, false); }

vuList vuListNewBound(vuType valueType, uint32_t maxSize, bool ordered) {
  return newList(valueType, maxSize, ordered);
}

int32_t vuListBind(vuList list, bool bound) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  if (l->doQuit.load()) return VXEC_USER_ABORT;
  if (l->maxSize == 0) return VXEC_INVALID_STATE;
  l->unBound.store(!bound);
  if (!bound) l->hasRoom.notify_all();
  return VXEC_OK;
}

int32_t vuListClear(vuList list) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  while (l->head->next != nullptr) removeElement(l, l->head->next, nullptr);
  return VXEC_OK;
}

vuList vuListFree(vuList list) {
  List *l = ListGet(list);
  if (l == nullptr) return nullptr;
  l->doQuit.store(true);
  {
    /* Wake every waiting writer and reader; each leaves with 98 and counts
     * itself out under the mutex, the last one signalling allLeft. Once
     * both counts are 0 under the mutex, nobody waits any more. */
    Lock lock(l->mux);
    l->hasRoom.notify_all();
    l->hasEntries.notify_all();
    while (l->waiters.load() > 0 || l->readers.load() > 0) vu::condWait(l->allLeft, l->mux);
    while (l->head->next != nullptr) removeElement(l, l->head->next, nullptr);
  }
  std::unique_ptr<List> owned(l);
  freeElement(owned->head);
  owned->type = 0;
  return nullptr;
}

/* --- Insertion ---------------------------------------------------------- */

int32_t vuListAppendPtr(vuList list, const void *item) { return insertItem(list, Where::Tail, 0, nullptr, item); }

int32_t vuListInsertIdx(vuList list, int32_t index, const void *item) {
  return insertItem(list, Where::Index, index, nullptr, item);
}

int32_t vuListInsertBefore(vuList list, vuListElmt elmt, const void *item) {
  return insertItem(list, Where::Before, 0, elmt, item);
}

int32_t vuListInsertAfter(vuList list, vuListElmt elmt, const void *item) {
  return insertItem(list, Where::After, 0, elmt, item);
}

/* --- Removal and access ------------------------------------------------- */

int32_t vuListRemoveDataTo(vuList list, vuListElmt *elmt, void *dest) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  if (elmt == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  ListElmt *e = ListElmtGet(*elmt, &rc);
  if (e == nullptr) return rc;
  if (e->list != l) return VXEC_INVALID_PARAMETER;
  *elmt = e->prev;
  return removeElement(l, e, dest);
}

void *vuListRemove(vuList list, vuListElmt *elmt, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListRemoveDataTo(list, elmt, item); });
}

int32_t vuListRemoveIdxDataTo(vuList list, int32_t index, void *dest) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  ListElmt *e = elementAt(l, index);
  if (e == nullptr) return VXEC_INVALID_PARAMETER;
  return removeElement(l, e, dest);
}

void *vuListRemoveIdx(vuList list, int32_t index, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListRemoveIdxDataTo(list, index, item); });
}

int32_t vuListPopDataTo(vuList list, void *dest) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  if (l->head->next == nullptr) return VXEC_FILE_NOT_FOUND;
  return removeElement(l, l->head->next, dest);
}

void *vuListPop(vuList list, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListPopDataTo(list, item); });
}

int32_t vuListTryPopDataTo(vuList list, msec_t timeoutMs, void *dest) {
  const msec_t start = vu::monotonicMs();
  timeoutMs = std::min(timeoutMs, kMaxPopWaitMs);
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  if (l->head->next == nullptr && timeoutMs > 0) {
    /* Counted so that vuListFree wakes this reader and waits for it. */
    struct Reader {
      List *l;
      explicit Reader(List *list) : l(list) { l->readers.fetch_add(1); }
      ~Reader() {
        l->readers.fetch_sub(1);
        leftWait(l);
      }
    } reader(l);
    const struct timespec deadline = vu::monotonicAt(start, timeoutMs);
    while (l->head->next == nullptr && start + timeoutMs - vu::monotonicMs() >= 1) {
      vu::condWaitUntil(l->hasEntries, l->mux, deadline);
      if (l->doQuit.load()) return VXEC_USER_ABORT;
    }
  }
  if (l->head->next == nullptr) return VXEC_FILE_NOT_FOUND;
  return removeElement(l, l->head->next, dest);
}

void *vuListTryPop(vuList list, msec_t timeoutMs, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListTryPopDataTo(list, timeoutMs, item); });
}

int32_t vuListIdxDataTo(vuList list, int32_t index, void *dest) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  if (dest == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  ListElmt *e = elementAt(l, index);
  if (e == nullptr) return VXEC_INVALID_PARAMETER;
  return handOut(l, e, dest);
}

void *vuListIdxData(vuList list, int32_t index, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListIdxDataTo(list, index, item); });
}

uint32_t vuListSize(vuList list, int32_t *code) {
  List *l = ListGet(list, code);
  return l == nullptr ? 0 : l->size.load();
}

alloc_chars vuListJoin(vuList list, trans_chars delim, int32_t *code) {
  List *l = ListGet(list, code);
  if (l == nullptr) return nullptr;
  std::string joined;
  for (ListElmt *e = l->head->next; e != nullptr; e = e->next) {
    if (e != l->head->next && delim != nullptr) joined += delim;
    void *text = e->data;
    if (l->valOut != nullptr) {
      text = nullptr;
      l->valOut(e->data, &text);
    }
    if (text != nullptr) joined += static_cast<const char *>(text);
  }
  return static_cast<alloc_chars>(vuMemDup(joined.c_str(), joined.size() + 1));
}

int32_t vuListSort(vuList list) {
  int32_t rc = VXEC_OK;
  List *l = ListGet(list, &rc);
  if (l == nullptr) return rc;
  if (l->valSort == nullptr) return VXEC_PARAMETER_NOT_SET;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) return rc;
  std::vector<void *> items;
  items.reserve(l->size.load());
  for (ListElmt *e = l->head->next; e != nullptr; e = e->next) items.push_back(e->data);
  const vuCompFunc comp = l->valSort;
  std::stable_sort(items.begin(), items.end(), [comp](void *a, void *b) { return comp(a, b) < 0; });
  auto it = items.begin();
  for (ListElmt *e = l->head->next; e != nullptr; e = e->next) e->data = *it++;
  return VXEC_OK;
}

/* --- Walking ------------------------------------------------------------ */

vuListElmt vuListHead(vuList list, int32_t *code) {
  List *l = ListGet(list, code);
  return l == nullptr ? nullptr : l->head;
}

vuListElmt vuListTail(vuList list, int32_t *code) {
  List *l = ListGet(list, code);
  return l == nullptr ? nullptr : l->tail;
}

vuListElmt vuListNextElmt(vuListElmt elmt, int32_t *code) {
  ListElmt *e = ListElmtGet(elmt, code);
  return e == nullptr ? nullptr : e->next;
}

bool vuListElmtIsTail(vuListElmt elmt, int32_t *code) {
  ListElmt *e = ListElmtGet(elmt, code);
  return e != nullptr && e->next == nullptr;
}

bool vuListElmtIsHead(vuListElmt elmt, int32_t *code) {
  int32_t rc = VXEC_OK;
  ListElmt *e = ListElmtGet(elmt, &rc);
  if (e == nullptr) {
    setCode(code, rc);
    return false;
  }
  List *l = e->list;
  Lock lock;
  if ((rc = lockUnlessQuitting(l, lock)) != VXEC_OK) {
    setCode(code, rc);
    return false;
  }
  setCode(code, VXEC_OK);
  return e == l->head;
}

int32_t vuListNextDataTo(vuListElmt *elmt, void *dest) {
  if (elmt == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  ListElmt *e = ListElmtGet(*elmt, &rc);
  if (e == nullptr) return rc;
  ListElmt *next = e->next;
  *elmt = next;
  if (next == nullptr || dest == nullptr) return VXEC_OK;
  return handOut(next->list, next, dest);
}

void *vuListNextData(vuListElmt *elmt, int32_t *code) {
  return returningItem(code, [&](void **item) { return vuListNextDataTo(elmt, item); });
}
