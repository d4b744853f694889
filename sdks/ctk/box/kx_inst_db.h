/*
 * The instance's database handles (a part of the engine instance,
 * kx_record.h): the per-thread connections to the main database, the
 * in-memory work databases and the database layer's calls up into the
 * engine. The connections themselves are kx_db.h's.
 */
#ifndef KX_INST_DB_H
#define KX_INST_DB_H

#include <memory>
#include <mutex>
#include <unordered_map>

#include "vu_base.h"

namespace kx {

struct DbCon;
struct DbUpcalls;
struct ThreadCtx;

struct EngineDb {
  /* Per-thread connections to the main database (tcMap), under tcMux. */
  std::mutex tcMux;
  std::unordered_map<vu_tid, std::unique_ptr<ThreadCtx>> tcMap;

  /* In-memory work databases, made by kxStart. */
  std::unique_ptr<DbCon> pulldb, dldb, actdb, cleandb;

  /* The database layer's calls up into the engine (kx_db.h), static, set
   * when the instance is made, before any other thread sees it. */
  const DbUpcalls *upcalls = nullptr;
};

}  // namespace kx

#endif
