/*
 * The records behind vuList and vuListElmt handles, shared by the list
 * module and its tests (which watch the counts of waiting writers and
 * readers); no other module reads them.
 */
#ifndef VU_LIST_RECORD_H
#define VU_LIST_RECORD_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "vu_handle.h"
#include "vu_list.h"

/* Position of an inserter waiting for room. */
struct ListElmtCur {
  ListElmt *elmt;
  bool before; /* the new item goes before `elmt`, else after it */
};

struct ListElmt {
  vu_uint type = VU_TYPE_LIST_ELMT;
  List *list = nullptr;
  ListElmt *prev = nullptr; /* the sentinel's points to itself */
  void *data = nullptr;     /* stored form; NULL in the sentinel */
  ListElmt *next = nullptr; /* NULL for the last element */
};

struct List {
  vu_uint type = VU_TYPE_LIST;
  std::atomic<uint32_t> size{0};
  vuClearFunc destroy = nullptr;
  vuCloneFunc valIn = nullptr;
  vuPtr2TypeFunc valOut = nullptr;
  vuCompFunc valSort = nullptr;
  bool inReadsItem = false; /* valIn reads through the item: NULL refused */
  ListElmt *head = nullptr; /* the sentinel */
  ListElmt *tail = nullptr; /* the sentinel when empty */
  std::mutex mux;
  std::condition_variable hasEntries; /* signalled once after every insert */
  std::atomic<int32_t> waiters{0};    /* writers inside the wait for room */
  std::atomic<int32_t> readers{0};    /* readers inside a timed pop's wait */
  std::condition_variable allLeft;    /* after doQuit: the last waiter left */
  std::atomic<bool> unBound{false};
  std::atomic<bool> doQuit{false};
  uint32_t maxSize = 0; /* 0: unbounded */
  bool ordered = false;
  std::condition_variable hasRoom;
  uint64_t nextTicket = 0;
  std::deque<uint64_t> tickets;          /* ordered lists: waiting writers */
  std::vector<ListElmtCur *> currents;   /* positions of waiting inserters */
};

#endif
