/*
 * The records behind vuMap and vuSet handles, shared by the map module and
 * its tests (which check the bucket count and the buckets); no other module
 * reads them.
 */
#ifndef VU_MAP_RECORD_H
#define VU_MAP_RECORD_H

#include <atomic>
#include <mutex>
#include <vector>

#include "vu_handle.h"
#include "vu_map.h"
#include "vu_type_record.h"

namespace vu {

inline constexpr uint32_t kInitialBuckets = 16;
/* The table doubles once size / buckets exceeds this. */
inline constexpr uint32_t kMaxLoad = 4;

}  // namespace vu

struct Map;

/* One entry: a key and its value, in stored form. */
struct kv {
  void *key = nullptr;
  vu_uint hash = 0;
  void *value = nullptr;
  Map *mp = nullptr;
  kv *next = nullptr;
};

struct Map {
  vu_uint type = VU_TYPE_MAP;
  uint32_t buckets = vu::kInitialBuckets;
  typeSpec *keySpec = nullptr;
  vuClearFunc keyFree = nullptr;
  vuCloneFunc keyIn = nullptr;
  vuPtr2TypeFunc keyOut = nullptr;
  typeSpec *valSpec = nullptr;
  vuClearFunc valFree = nullptr;
  vuCloneFunc valIn = nullptr;
  vuPtr2TypeFunc valOut = nullptr;
  uint32_t size = 0;
  std::vector<kv *> table; /* the first entry of each bucket */
  std::mutex mux;
  std::atomic<bool> doQuit{false};
  bool iterActive = false;
  uint32_t iterBucket = 0;  /* the next bucket the iterator enters */
  kv *iterElmt = nullptr;   /* the next entry in the current bucket */
};

#endif
