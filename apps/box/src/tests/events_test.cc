// The event module without a window or an engine: the owner matching of
// invitations, the notifier's JSON, and what the module does when the page
// or the engine is missing (calls dropped, fetchers refused, reloads only
// remembered until the engine is up).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "events.h"
#include "shell.h"
#include "vu_json.h"
#include "vxec.h"

namespace {

TEST(ShellEventsOwner, AddressIsMatchedWholeAgainstEachAddressOfTheList) {
  struct Case {
    const char *list, *address;
    bool has;
  } cases[] = {
      {"alice@example.org", "alice@example.org", true},
      {"bob@x.org, Alice@Example.ORG", "  alice@example.org ", true},
      {"bob@x.org;alice@example.org\tcarol@y.org", "carol@y.org", true},
      {"bob@x.org\n alice@example.org", "alice@example.org", true},
      {"malice@example.org", "alice@example.org", false},
      {"alice@example.org.evil", "alice@example.org", false},
      {"alice@example.org", "alice@example", false},
      {"a.ice@example.org", "a.ice@example.org", true},
      {"abice@example.org", "a.ice@example.org", false},  // no pattern: "." is a dot
      {"alice@example.org", ".*", false},
      {"alice@example.org", "", false},
      {"", "alice@example.org", false},
      {",,; ", " ", false},
  };
  for (const Case &c : cases) EXPECT_EQ(shell::AddressListHas(c.list, c.address), c.has) << c.list << " / " << c.address;
}

TEST(ShellEventsNotifier, JsonKeepsKeyOrderAndEscapesText) {
  EXPECT_EQ(shell::NotifierJson("bob@x.org", "dir/\"a\"\\b.txt", "Box </script>", 2),
            R"({"User":"bob@x.org","Subject":"dir/\"a\"\\b.txt","Box":"Box \u003c/script\u003e","Type":2,"Folder":""})");
}

// The folder that holds the subject comes from its path in the box.
TEST(ShellEventsNotifier, FolderIsThePathBeforeTheSubject) {
  struct Case {
    const char *path, *folder;
  };
  const Case cases[] = {
      {"a.txt", ""},
      {"docs/a.txt", "docs"},
      {"docs/<b>2024/q1/x.txt", "docs/<b>2024/q1"},
      {"", ""},
  };
  for (const Case &c : cases) {
    const std::string json = shell::NotifierJson("bob", "a.txt", "Box", 8192, c.path);
    EXPECT_NE(json.find(std::string(",\"Folder\":") + vu::JsonQuoted(c.folder, vu::JsonQuoting::Page) + "}"),
              std::string::npos)
        << c.path << ": " << json;
  }
}

TEST(ShellEventsAlone, WithoutPageOrEngineCallsAreDroppedAndFetchersRefused) {
  shell::Shell shell;
  shell::Events events(shell);
  events.KxCb(233, 1, "dropped, no window");
  std::string text;
  events.LangX("token", [&](std::string t) { text = std::move(t); });
  EXPECT_EQ(text, "token");

  std::mutex mu;
  std::optional<vx::utils::UiResult> answer;
  events.GetTree([&](const vx::utils::UiResult &r) {
    std::lock_guard lock(mu);
    answer = r;
  });
  events.Stop();  // joins the fetcher
  std::lock_guard lock(mu);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->IsOk());
  const vx::utils::UiValue *ec = answer->Get("ec");
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(std::get<int64_t>(*ec), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
