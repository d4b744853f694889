/*
 * What a database holds, as text, for the tests that a step left it as it
 * was: every table's definition and rows, read from a copy of the file and
 * its log, so that the reading itself (which may rebuild the log's index,
 * checkpoint or remove the log) changes nothing where the database lies
 * and needs no room there.
 *
 *   const std::string before = vxtest::databaseRows(conf + "/koravel.sqlite");
 *   ...
 *   EXPECT_EQ(vxtest::databaseRows(conf + "/koravel.sqlite"), before);
 */
#ifndef VX_TESTS_SUPPORT_DB_ROWS_H
#define VX_TESTS_SUPPORT_DB_ROWS_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sqlite3.h>

namespace vxtest {

/* The tables of the database file `dbFile` (with its log "-wal" when there
 * is one), each as "<sql>" and then its rows in row-id order, one line per
 * row with the columns joined by "|" (NULL as "<null>"); "<no database>"
 * when the file is missing, "<unreadable: ...>" when SQLite refuses it. */
inline std::string databaseRows(const std::string &dbFile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dbFile, ec)) return "<no database>";
  char templ[] = "/tmp/dbrows-XXXXXX";
  if (mkdtemp(templ) == nullptr) return "<no copy>";
  const std::string dir = templ;
  const std::string copy = dir + "/copy.sqlite";
  fs::copy_file(dbFile, copy, ec);
  if (fs::exists(dbFile + "-wal")) fs::copy_file(dbFile + "-wal", copy + "-wal", ec);
  std::string text;
  sqlite3 *db = nullptr;
  if (ec) {
    text = "<no copy: " + ec.message() + ">";
  } else if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    text = "<unreadable: " + std::string(sqlite3_errmsg(db)) + ">";
  } else {
    auto rows = [db](const std::string &sql, std::vector<std::string> *out) {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out->push_back("<unreadable: " + std::string(sqlite3_errmsg(db)) + ">");
        return;
      }
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const char *value = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
          if (i != 0) line += '|';
          line += value == nullptr ? "<null>" : value;
        }
        out->push_back(line);
      }
      if (rc != SQLITE_DONE) out->push_back("<unreadable: " + std::string(sqlite3_errmsg(db)) + ">");
      sqlite3_finalize(st);
    };
    std::vector<std::string> tables;
    rows("select name, sql from sqlite_master where type = 'table' order by name", &tables);
    for (const std::string &table : tables) {
      text += table + "\n";
      const std::string name = table.substr(0, table.find('|'));
      std::vector<std::string> lines;
      rows("select * from \"" + name + "\" order by rowid", &lines);
      for (const std::string &line : lines) text += "  " + line + "\n";
    }
  }
  sqlite3_close(db);
  fs::remove_all(dir, ec);
  return text;
}

}  // namespace vxtest

#endif  // VX_TESTS_SUPPORT_DB_ROWS_H
