/*
 * engine_host: a test tool, not a feature. It runs one engine instance on a
 * configuration folder in its own process, so that tests can have two
 * instances on one folder, a second process, a fatal stop or a kill -9.
 *
 *   engine_host <configuration folder> [--force] [--log <file>]
 *               [--time-scale <n>] [--exit-after <SQL statement>]
 *               [--fail-statement <n>]
 *
 * --exit-after ends the process with status 9, at once and without any
 * clean-up, right after a database migration step has run that statement
 * (an interruption between two statements of a step).
 * --fail-statement makes the n-th writing statement of the engine fail
 * with an I/O error (the database layer's failure path: a fatal stop).
 *
 * Every event the host callback receives is printed as one JSON line on
 * standard output: {"event":247,"stuff":0,"text":null}. Commands are read
 * one per line from standard input; each answers one JSON line
 * {"reply":"<command>","rc":<code>,...}:
 *
 *   pid                 the process id
 *   start               kxStart
 *   stop                kxStop, then the process ends with status 0
 *   set <key> <value>   sets an option by its INI key (value may be empty)
 *   get <key>           reads an option by its INI key
 *   churn <key> <n> <a> <b>  sets the option n times, alternating a and b
 *   pull <boxId>        queues a pull of the box with that local id (until
 *                       change notifications queue them)
 *   invite <uid> <email> <roleId> [<file>]
 *                       invites a member to box uid (the invitation
 *                       container written to file when given)
 *   invitemail <uid> <email> <roleId> <JSON>
 *                       invites a member to box uid by mail, the rest of
 *                       the line a JSON object with the member's "name"
 *                       and "notes" and the mail's "subject" and "body"
 *                       (each optional), as the invitation dialog hands
 *                       them to the engine
 *   subscribe <uid>     subscribes to box uid from the user's pending
 *                       invitation (kxSubscribeBox, locally available)
 *   install <file>      installs the box of an invitation file, locally
 *                       available
 *   userset <uid> <email> <field> [<value>]
 *                       kxUserSet of a member of box uid (807 role, 809
 *                       revoke, ...), answering whether it "changed"
 *   boxes               the box infos (kxBoxInfoList) as "json"
 *   files <uid> <flags> [<path>]  kxFileList as "json" ("-": no uid)
 *   versions <fileId> <flags>     kxVersionList as "json"
 *   users <uid>         kxUserList as "json" ("-": every box)
 *   activities <minMicroTime> <type> <limit>  kxActivityList as "json",
 *                       with the returned "minMicroTime"
 *   delay <ms>          the wait of a fatal stop before the process ends
 *   exitafter <SQL>     as --exit-after, armed from now on
 *   failat <n>          counts writing statements from now on and fails
 *                       the n-th with an I/O error (0: counts only)
 *   written             the writing statements counted since then
 *   reason              the engine's reason for the last failed command
 *   failsql <kind> <SQL>  fails every writing statement with exactly that
 *                       text, "full" as on a disk without room
 *                       (SQLITE_FULL), "ioerr" with an I/O error; "failsql
 *                       off" ends it
 *   fatal <message>     the engine's fatal stop with that message
 *
 * The creation's result comes first: {"reply":"new","rc":<code>}; on failure
 * with the engine's reason, {"reply":"new","rc":<code>,"reason":"<text>"},
 * and the process ends with status 2. End of input stops the instance too.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "kx_api_boxes.h"
#include "kx_api_files.h"
#include "kx_api_users.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_fatal.h"
#include "kx_history.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_json.h"
#include "kx_members.h"
#include "kx_pull.h"
#include "kx_schema.h"
#include "kx_settings.h"
#include "tk_container.h"
#include "tk_misc.h"
#include "vu_json.h"
#include "vu_log.h"

namespace {

std::mutex g_out;
/* Guards g_exitAfter: a command may arm it while engine threads write. */
std::mutex g_exitMu;
std::string g_exitAfter;
/* The writing statement that fails (0: none) and the count since armed. */
std::atomic<long> g_failAt{0};
std::atomic<long> g_written{0};
/* The statement text that fails with g_failCode (failsql), under g_exitMu. */
std::string g_failSql;
std::atomic<int> g_failCode{SQLITE_OK};

void exitAfterStatement(const char *sql) {
  std::lock_guard lock(g_exitMu);
  if (g_exitAfter.empty() || g_exitAfter != sql) return;
  fprintf(stderr, "exit after: %s\n", sql);
  _exit(9);
}

int failStatement(const char *sql) {
  if (const int code = g_failCode.load(); code != SQLITE_OK) {
    std::lock_guard lock(g_exitMu);
    if (g_failSql == sql) {
      fprintf(stderr, "failing writing statement with %s: %s\n", sqlite3_errstr(code), sql);
      return code;
    }
  }
  const long n = g_written.fetch_add(1) + 1;
  if (n != g_failAt.load()) return SQLITE_OK;
  fprintf(stderr, "failing writing statement %ld with an I/O error: %s\n", n, sql);
  return SQLITE_IOERR_WRITE;
}

void armExitAfter(const std::string &sql) {
  {
    std::lock_guard lock(g_exitMu);
    g_exitAfter = sql;
  }
  kx::setSchemaStatementHook(exitAfterStatement);
  kx::setDbWriteHook(exitAfterStatement);
}

void armFailAt(long n) {
  g_written.store(0);
  g_failAt.store(n);
  kx::setDbFaultHook(failStatement);
}

std::string jsonText(const char *text) { return text == nullptr ? "null" : vu::JsonQuoted(text); }

void line(const std::string &text) {
  std::lock_guard lock(g_out);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void reply(const std::string &command, int32_t rc, const std::string &extra = "") {
  line("{\"reply\":" + jsonText(command.c_str()) + ",\"rc\":" + std::to_string(rc) + extra + "}");
}

void onEvent(int32_t type, int64_t stuff, const char *text, void *) {
  line("{\"event\":" + std::to_string(type) + ",\"stuff\":" + std::to_string(stuff) + ",\"text\":" + jsonText(text) +
       "}");
}

/* Answers a listing command with the list's JSON text as the value of
 * "json" (null when the list or its text failed), and releases the list. */
void listReply(const std::string &command, int32_t rc, vuList list, const std::string &extra = "") {
  char *json = nullptr;
  if (rc == 0) rc = kxJsonFrom(list, &json, nullptr);
  reply(command, rc, extra + ",\"json\":" + (json != nullptr ? json : "null"));
  free(json);
  vuListFree(list);
}

/* An optional text argument: "-" stands for none. */
const char *optional(const std::string &word) { return word.empty() || word == "-" ? nullptr : word.c_str(); }

int32_t setOption(kxbCtx ctx, const std::string &key, const std::string &value) {
  kxbCtxOpt opt{};
  int32_t rc = kxConfigOptFrom(key.c_str(), &opt, nullptr);
  if (rc != 0) return rc;
  return kx::setConfig(ctx, kx::confField(opt), value.c_str(), nullptr);
}

}  // namespace

/* A fatal stop ends the process while engine threads still run, by design;
 * ThreadSanitizer builds of this tool must not turn that into a failure
 * exit. Without ThreadSanitizer nothing calls this. */
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <configuration folder> [--force] [--log <file>] [--time-scale <n>] [--exit-after <SQL>] [--fail-statement <n>]\n", argv[0]);
    return 64;
  }
  bool force = false;
  int64_t timeScale = 1;
  vuSinkCtx sink = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--force") == 0) {
      force = true;
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      sink = vuSinkCtxNew(argv[++i], nullptr, nullptr);
      vuSetLogger(vuFileLogSink, VU_LOG_DBUG, sink, true, true);
    } else if (strcmp(argv[i], "--time-scale") == 0 && i + 1 < argc) {
      timeScale = strtoll(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
      armExitAfter(argv[++i]);
    } else if (strcmp(argv[i], "--fail-statement") == 0 && i + 1 < argc) {
      armFailAt(strtol(argv[++i], nullptr, 10));
    }
  }
  kxbCtx ctx = nullptr;
  int32_t rc = kxNewInstance(argv[1], force, &ctx);
  if (rc != 0) {
    reply("new", rc, ",\"reason\":" + jsonText(ytkLastError()));
    return 2;
  }
  reply("new", rc);
  kxSetEventCallback(ctx, onEvent, nullptr);
  if (timeScale > 1) kx::setTimeScale(kx::settingsGet(ctx, nullptr), timeScale);

  std::string input;
  while (std::getline(std::cin, input)) {
    std::istringstream words(input);
    std::string command;
    words >> command;
    if (command == "pid") {
      reply(command, 0, ",\"pid\":" + std::to_string(getpid()));
    } else if (command == "start") {
      reply(command, kxStart(ctx));
    } else if (command == "stop") {
      rc = kxStop(ctx);
      ctx = nullptr;
      reply(command, rc);
      break;
    } else if (command == "set" || command == "get") {
      std::string key, value;
      words >> key;
      std::getline(words >> std::ws, value);
      if (command == "set") {
        reply(command, setOption(ctx, key, value));
      } else {
        kxbCtxOpt opt{};
        rc = kxConfigOptFrom(key.c_str(), &opt, nullptr);
        const char *got = rc == 0 ? kx::getConfig(ctx, opt, &rc) : nullptr;
        reply(command, rc, ",\"value\":" + jsonText(got));
      }
    } else if (command == "churn") {
      std::string key, a, b;
      long count = 0;
      words >> key >> count >> a >> b;
      reply(command, 0);
      rc = 0;
      for (long i = 0; i < count && rc == 0; ++i) rc = setOption(ctx, key, i % 2 == 0 ? a : b);
      reply("churned", rc);
    } else if (command == "addbox") {
      std::string name;
      std::getline(words >> std::ws, name);
      char *uid = nullptr;
      rc = kxAddBox(ctx, name.c_str(), nullptr, &uid);
      reply(command, rc, ",\"uid\":" + jsonText(uid));
      free(uid);
    } else if (command == "pull") {
      long long boxId = 0;
      words >> boxId;
      settings *inst = kx::settingsGet(ctx, &rc);
      if (inst != nullptr) rc = kx::queueBoxPull(inst, boxId);
      reply(command, rc);
    } else if (command == "invite") {
      std::string uid, email, file;
      long long roleId = 0;
      words >> uid >> email >> roleId;
      std::getline(words >> std::ws, file);
      rc = kxNewUser(ctx, uid.c_str(), static_cast<kxbRole>(roleId), email.c_str(), nullptr, nullptr, nullptr,
                     nullptr, nullptr, file.empty() ? nullptr : file.c_str());
      reply(command, rc);
    } else if (command == "invitemail") {
      std::string uid, email, json;
      long long roleId = 0;
      words >> uid >> email >> roleId;
      std::getline(words >> std::ws, json);
      vu::UniqueJson mail(vuJsonParse(json.c_str(), &rc));
      if (mail != nullptr) {
        auto text = [&mail](const char *key) { return vuJsonKeyStr(mail.get(), key, nullptr); };
        rc = kxNewUser(ctx, uid.c_str(), static_cast<kxbRole>(roleId), email.c_str(), text("name"), text("notes"),
                       nullptr, text("subject"), text("body"), nullptr);
      }
      reply(command, rc);
    } else if (command == "subscribe") {
      std::string uid;
      words >> uid;
      char *msg = nullptr;
      rc = kxSubscribeBox(ctx, uid.c_str(), true, nullptr, &msg);
      reply(command, rc, ",\"msg\":" + jsonText(msg));
      free(msg);
    } else if (command == "userset") {
      std::string uid, email, value;
      int field = 0;
      words >> uid >> email >> field;
      std::getline(words >> std::ws, value);
      bool changed = false;
      rc = kxUserSet(ctx, uid.c_str(), email.c_str(), static_cast<kxbUserField>(field),
                     value.empty() ? nullptr : value.c_str(), &changed);
      reply(command, rc, std::string(",\"changed\":") + (changed ? "true" : "false"));
    } else if (command == "install") {
      std::string file;
      std::getline(words >> std::ws, file);
      boxinvite invite = nullptr;
      rc = kxInviteRead(ctx, nullptr, file.c_str(), &invite);
      /* Locally available, as subscribe makes it. */
      if (rc == 0 && invite != nullptr) {
        invite->state |= KX_BOX_LOCAL_ON;
        rc = kxInstallBox(ctx, invite);
      }
      freeMsg(invite);
      reply(command, rc);
    } else if (command == "boxes") {
      vuList list = nullptr;
      rc = kxBoxInfoList(ctx, &list);
      listReply(command, rc, list);
    } else if (command == "files") {
      std::string uid, path;
      uint32_t flags = 0;
      words >> uid >> flags;
      std::getline(words >> std::ws, path);
      vuList list = nullptr;
      rc = kxFileList(ctx, optional(uid), optional(path), flags, &list);
      listReply(command, rc, list);
    } else if (command == "versions") {
      long long fileId = 0;
      uint32_t flags = 0;
      words >> fileId >> flags;
      vuList list = nullptr;
      rc = kxVersionList(ctx, fileId, flags, &list);
      listReply(command, rc, list);
    } else if (command == "users") {
      std::string uid;
      words >> uid;
      vuList list = nullptr;
      rc = kxUserList(ctx, optional(uid), nullptr, &list);
      listReply(command, rc, list);
    } else if (command == "activities") {
      int64_t minMicroTime = 0;
      uint32_t type = 0, limit = 0;
      words >> minMicroTime >> type >> limit;
      vuList list = nullptr;
      rc = kxActivityList(ctx, &minMicroTime, nullptr, nullptr, nullptr, type, limit, &list);
      listReply(command, rc, list, ",\"minMicroTime\":" + std::to_string(minMicroTime));
    } else if (command == "delay") {
      long ms = 0;
      words >> ms;
      settings *inst = kx::settingsGet(ctx, &rc);
      if (inst != nullptr) inst->e->deathDelay.store(static_cast<int32_t>(ms));
      reply(command, rc);
    } else if (command == "exitafter") {
      std::string sql;
      std::getline(words >> std::ws, sql);
      armExitAfter(sql);
      reply(command, 0);
    } else if (command == "failat") {
      long n = 0;
      words >> n;
      armFailAt(n);
      reply(command, 0);
    } else if (command == "failsql") {
      std::string kind, sql;
      words >> kind;
      std::getline(words >> std::ws, sql);
      const int code = kind == "full" ? SQLITE_FULL : (kind == "ioerr" ? SQLITE_IOERR_WRITE : SQLITE_OK);
      {
        std::lock_guard lock(g_exitMu);
        g_failSql = sql;
      }
      g_failCode.store(code);
      kx::setDbFaultHook(failStatement);
      reply(command, code == SQLITE_OK && kind != "off" ? 77 : 0);
    } else if (command == "reason") {
      reply(command, 0, ",\"reason\":" + jsonText(ytkLastError()));
    } else if (command == "written") {
      reply(command, 0, ",\"written\":" + std::to_string(g_written.load()));
    } else if (command == "fatal") {
      std::string message;
      std::getline(words >> std::ws, message);
      kx::fatalStop(ctx, "%s", message.c_str());
    } else if (!command.empty()) {
      reply(command, 77);
    }
  }
  if (ctx != nullptr) kxStop(ctx);
  vuStopLogger();
  vuSinkCtxFree(sink);
  return 0;
}
