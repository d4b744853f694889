/*
 * The public interface as the host includes it: kx_engine.h brings its area
 * headers and the public code headers, and none of the engine's insides
 * (the bit vocabulary, the instance record, the database layer, the box
 * records) nor the header of a dependency the host never calls (SQLite).
 * This file includes kx_engine.h before anything else, so what is defined
 * below is what that header brought.
 */
#include "kx_engine.h"

#include <string>

#include <gtest/gtest.h>

namespace {

/* An include guard's text after expansion: empty once its header was read,
 * its own name otherwise. */
#define KX_SPELLED(macro) #macro
#define KX_EXPANDED(macro) KX_SPELLED(macro)

/* A header, its include guard as expanded here, and whether the host is
 * to see it through kx_engine.h. */
struct Guard {
  const char *header;
  const char *name;
  const char *expanded;
  bool forTheHost;
  bool read() const { return std::string(name) != expanded; }
};
#define KX_GUARD(header, macro, forTheHost) Guard{header, #macro, KX_EXPANDED(macro), forTheHost}

TEST(KxEngineHeader, BringsTheAreasAndNothingOfTheEnginesInsides) {
  const Guard guards[] = {
      KX_GUARD("kx_api_instance.h", KX_API_INSTANCE_H, true),
      KX_GUARD("kx_api_boxes.h", KX_API_BOXES_H, true),
      KX_GUARD("kx_boxlife.h", KX_BOXLIFE_H, true),
      KX_GUARD("kx_api_files.h", KX_API_FILES_H, true),
      KX_GUARD("kx_api_users.h", KX_API_USERS_H, true),
      KX_GUARD("kx_history.h", KX_HISTORY_H, true),
      KX_GUARD("kx_diag.h", KX_DIAG_H, true),
      KX_GUARD("kx_json.h", KX_JSON_H, true),
      KX_GUARD("kxb_fields.h", KXB_FIELDS_H, true),
      KX_GUARD("kxb_options.h", KXB_OPTIONS_H, true),
      KX_GUARD("kx_bits.h", KX_BITS_H, false),
      KX_GUARD("kx_record.h", KX_RECORD_H, false),
      KX_GUARD("kx_inst.h", KX_INST_H, false),
      KX_GUARD("kx_db.h", KX_DB_H, false),
      KX_GUARD("kx_boxes.h", KX_BOXES_H, false),
      KX_GUARD("kx_boxops.h", KX_BOXOPS_H, false),
      KX_GUARD("kx_events.h", KX_EVENTS_H, false),
      KX_GUARD("kx_clock.h", KX_CLOCK_H, false),
      KX_GUARD("kx_room.h", KX_ROOM_H, false),
      KX_GUARD("kx_emails.h", KX_EMAILS_H, false),
      KX_GUARD("kx_settings.h", KX_SETTINGS_H, false),
      KX_GUARD("kx_strings.h", KX_STRINGS_H, false),
      KX_GUARD("sqlite3.h", SQLITE3_H, false),
  };
  for (const Guard &g : guards) {
    EXPECT_EQ(g.read(), g.forTheHost) << g.header << (g.forTheHost ? " is missing from" : " reaches the host through")
                                      << " kx_engine.h";
  }
}

}  // namespace
