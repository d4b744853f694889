/*
 * What the benchmarks against the provider emulator share: an instance with
 * one box of the emulator's user, and the box's record time on the
 * emulator's side.
 */
#ifndef BENCH_EMULATOR_H
#define BENCH_EMULATOR_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <sqlite3.h>

#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "bench_support.h"
#include "kx_post.h"
#include "kx_records.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vxec.h"

namespace bench {

/* Sets the record time (microseconds) of box `serverBox` in the emulator's
 * database `db`. */
inline void setBoxMicroTime(sqlite3 *db, long long serverBox, int64_t micro) {
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "update boxes set microTime = ? where id = ?", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, micro);
  sqlite3_bind_int64(st, 2, serverBox);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

/* A new folder <dir> in $TMPDIR, a provider emulator of its own, an
 * instance in <dir>/conf whose box root is <dir>/root (with a folder
 * "bench"), and box 1 "bench" of the emulator's user, owned by it, with the
 * key `key` and the access code `code`. Stops the instance before the
 * emulator, then removes the folder. */
class EmulatorBox {
 public:
  EmulatorBox() = default;
  EmulatorBox(const EmulatorBox &) = delete;
  EmulatorBox &operator=(const EmulatorBox &) = delete;
  ~EmulatorBox() { close(); }

  /* An error for the benchmarks to skip with, nullptr when all is there. */
  const char *open(const std::string &prefix, const char *key, const char *code) {
    dir = tempDir(prefix);
    if (dir.empty()) return "mkdtemp failed";
    emu = std::make_unique<vxpeers::ProviderEmulator>();
    setenv(TK_INSTALL_SETTINGS_ENV, emu->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    if (kxNewInstance((dir + "/conf").c_str(), true, &inst) != VXEC_OK) return "kxNewInstance failed";
    ctx = kx::settingsGet(inst, nullptr);
    root = dir + "/root";
    vuMkdir((root + "/bench").c_str(), 0755, true);
    kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr);
    const std::string email = emu->options().user;
    url = emu->url() + "/";
    setProvider(&ctx->tk, emu->url().c_str(), false);
    setUsername(&ctx->tk, email.c_str(), false);
    serverBox = emu->AddBox(email, code, "bench");
    vu::UniqueText uid(kx::getUid(ctx, serverBox, url.c_str(), 21));
    kx::dbExec(kx::threadDb(ctx),
               {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, "
                "'" + url + "', " + std::to_string(serverBox) + ", '" + uid.get() + "', 'bench', '" + key + "', '" +
                    email + "', '" + code + "', 0)",
                "insert into users (boxId, roleId, email, name) values (1, 5, '" + email + "', 'Me')"});
    return nullptr;
  }

  void close() {
    if (inst != nullptr) kxStop(inst);
    inst = nullptr;
    ctx = nullptr;
    emu.reset();
    if (!dir.empty()) vuFolderRemove(dir.c_str());
    dir.clear();
  }

  kx::BoxCredsPtr credentials() const {
    boxCreds *b = nullptr;
    kx::getBoxCredential(ctx, &b, 1, nullptr, nullptr);
    return kx::BoxCredsPtr(b);
  }

  /* Posts a new file `name` at the top of the box: its object name and the
   * node and record ids the emulator gave it. An error, nullptr when done. */
  const char *postFile(const char *name, std::string *objectName, int64_t *nodeId, int64_t *serverId) const {
    if (kx::postNewFile(ctx, credentials().get(), 0, 0, name, kx::PermFile, objectName) != VXEC_OK) {
      return "postNewFile failed";
    }
    vu::UniqueJson records(vuJsonParse(emu->BoxRecords(serverBox).c_str(), nullptr));
    int32_t code = VXEC_OK;
    vuJson files = vuJsonKeyArray(records.get(), "files", &code);
    vuJson last = vuJsonIdxMap(files, vuJsonArrayLen(files, &code) - 1, &code);
    *nodeId = vuJsonKeyInt(last, "nodeId", &code);
    *serverId = vuJsonKeyInt(last, "id", &code);
    return nullptr;
  }

  std::unique_ptr<vxpeers::ProviderEmulator> emu;
  kxbCtx inst = nullptr;
  settings *ctx = nullptr;
  std::string dir, root, url; /* url with the trailing slash */
  long long serverBox = 0;
};

}  // namespace bench

#endif
