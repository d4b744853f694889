/*
 * Checks the error texts, their lookups, the filling of placeholders and the duration classes
 * against one another and against literal expectations. The codes of VXEC_CODE_LIST and a table of
 * four languages drive the loops: a language's lists show what is stored, its lookup functions
 * what a caller gets, and English is the measure for the translations. Small scanners reduce a
 * text to its placeholders or digit runs so that different languages can be compared. Calls of
 * errorResolv go mostly through a helper that copies the results and frees them. The last test
 * runs the lookups from sixteen threads.
 */
#include "errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <latch>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors_tables.h"
#include "vu_base.h"

namespace {

using vxerrors::CodeText;
using vxerrors::LanguageLists;

// Order matters here: the message lists are compared with this array element by element, so they
// must follow the order of VXEC_CODE_LIST.
constexpr int32_t kAllCodes[] = {
#define VXEC_NUMBER_ITEM_(name, number) number,
    VXEC_CODE_LIST(VXEC_NUMBER_ITEM_)
#undef VXEC_NUMBER_ITEM_
};

// Pairs the stored rows of a language with the functions that look them up, so a test can tell a
// gap in a list from a gap in a lookup.
struct Language {
  const char *locale;
  LanguageLists (*lists)();
  const char *(*message)(int32_t);
  const char *(*description)(int32_t);
};

// Positions are used as well as names: English must stay first for kEnglish, the case tables below
// pick 1, 2 and 3 for German, French and Chinese, and the thread test counts on four rows.
const Language kLanguages[] = {
    {"en", vxerrors::englishLists, errorMsg_en, errorDesc_en},
    {"de", vxerrors::germanLists, errorMsg_de, errorDesc_de},
    {"fr", vxerrors::frenchLists, errorMsg_fr, errorDesc_fr},
    {"cn", vxerrors::chineseLists, errorMsg_cn, errorDesc_cn},
};
const Language &kEnglish = kLanguages[0];

// Keeps order and repeats, so comparing two results also reveals a doubled or misplaced row.
std::vector<int32_t> codesOf(std::span<const CodeText> list) {
  std::vector<int32_t> codes;
  for (const auto &row : list) codes.push_back(row.code);
  return codes;
}

// Placeholder names of a text ("<" name ">", no blank inside), sorted,
// repeats kept.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> names;
  // The search resumes one character after the last "<", not after its end, so in "<a <b>" the
  // first bracket is dropped at the blank and "b" is still found.
  for (size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    // Whichever of these characters comes first decides: only a ">" completes a name, while a
    // blank or a second "<" shows that the bracket was plain text.
    const size_t close = text.find_first_of("<> \t\n", open + 1);
    // The last condition drops an empty pair, such as the "<>" in the list of special characters
    // that the message for VXEC_INVALID_PATH_NAME quotes.
    if (close == std::string_view::npos || text[close] != '>' || close == open + 1) continue;
    names.emplace_back(text.substr(open + 1, close - open - 1));
  }
  // Word order differs between languages, so names are compared as a sorted list; a doubled name
  // still makes the lists unequal.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs of digits of a text, sorted: counts and limits must survive translation.
std::vector<std::string> numbers(std::string_view text) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < text.size();) {
    // The cast is needed because bytes of UTF-8 letters can be negative as char, and isdigit is
    // undefined for such values.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // A whole run counts as one entry: "10 of 255" gives "10" and "255", not five single digits.
    runs.emplace_back(text.substr(i, end - i));
    i = end;
  }
  std::sort(runs.begin(), runs.end());
  return runs;
}

// Walks from lead byte to lead byte: the lead tells how many continuation bytes must follow, and
// each of those must have the form 10xxxxxx.
bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    // The high bits of the lead give the count: for "é" (C3 A9), C3 & E0 is C0, so one byte
    // follows; for "成" (E6 88 90), E6 & F0 is E0, so two follow. A continuation byte in lead
    // position matches none of the masks and is refused by the last branch.
    if ((lead & 0xE0) == 0xC0) extra = 1;
    else if ((lead & 0xF0) == 0xE0) extra = 2;
    else if ((lead & 0xF8) == 0xF0) extra = 3;
    else if (lead >= 0x80) return false;
    // Must come before the continuation bytes are read: a C3 as the last of five bytes gives 4 + 1
    // >= 5, a sequence cut short.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// "zh" is the one name that is translated, to "cn". "DE" and "z" show that neither case folding
// nor prefix matching takes place, and NULL and the empty string count as unknown and give
// English.
TEST(ErrorTables, TheSystemsLanguageChoosesTheProgramsLanguage) {
  const std::pair<const char *, const char *> cases[] = {
      {"en", "en"}, {"de", "de"}, {"fr", "fr"}, {"cn", "cn"}, {"zh", "cn"}, {"es", "en"},
      {"C", "en"},  {"", "en"},   {"DE", "en"}, {"z", "en"},  {nullptr, "en"},
  };
  for (const auto &[language, locale] : cases) {
    EXPECT_STREQ(textLocaleOf(language), locale) << (language == nullptr ? "NULL" : language);
  }
}

TEST(ErrorTables, EveryLanguageHasAMessageForExactlyTheListedCodes) {
  const std::vector<int32_t> listed(std::begin(kAllCodes), std::end(kAllCodes));
  // The total is pinned, so a code added to VXEC_CODE_LIST fails here until the number is raised;
  // the count of NULL results in the thread test uses the same 117.
  ASSERT_EQ(listed.size(), 117u);
  for (const auto &language : kLanguages) {
    SCOPED_TRACE(language.locale);
    // Same codes in the same order, so no code is repeated or missing.
    EXPECT_EQ(codesOf(language.lists().messages), listed);
    for (const int32_t code : listed) {
      const char *message = language.message(code);
      // Has to stop the test rather than just record a failure, since strlen on the next line
      // cannot take NULL.
      ASSERT_NE(message, nullptr) << code;
      EXPECT_GT(std::strlen(message), 0u) << code;
    }
  }
}

TEST(ErrorTables, EveryLanguageDescribesTheSame36Codes) {
  const auto english = codesOf(kEnglish.lists().descriptions);
  EXPECT_EQ(english.size(), 36u);
  // Sorted order together with no equal neighbours means strictly ascending codes, hence no code
  // described twice.
  EXPECT_TRUE(std::is_sorted(english.begin(), english.end()));
  EXPECT_EQ(std::adjacent_find(english.begin(), english.end()), english.end());
  for (const auto &language : kLanguages) {
    SCOPED_TRACE(language.locale);
    EXPECT_EQ(codesOf(language.lists().descriptions), english);
    for (const int32_t code : kAllCodes) {
      const bool described = std::find(english.begin(), english.end(), code) != english.end();
      // Checks both directions: a code in the list must have a description, and one outside it
      // must give NULL.
      EXPECT_EQ(language.description(code) != nullptr, described) << code;
    }
  }
}

// A translation that loses, renames or doubles a placeholder, drops a number
// or translates a product word shows here.
TEST(ErrorTables, TranslationsKeepPlaceholdersNumbersAndProductWords) {
  // A word is demanded of a translation only where the English text of the same code contains it.
  // The match respects case, which is why "koravel" and "KORAVEL" are separate entries.
  static const char *const kKeptWords[] = {
      "vexano", "koravel", "KORAVEL", "dunmaro", "felcast", "orvinel professional", "SSL/TLS",
      "PLS",    "SSL",     "CRL",     "PC",      "VXN",     "libcurl", "FileID", "https://",
      "SMS",    "PDF",     "uid",     ".dll / .so", "'Local off'", "(/?\\<>:*|\")",
      "'lptN'", "'comN'", "'con'", "'nul'", "'prn'", "felcast plus", "<details>"};
  for (const auto &language : kLanguages) {
    for (const bool description : {false, true}) {
      for (const int32_t code : kAllCodes) {
        const char *english = description ? kEnglish.description(code) : kEnglish.message(code);
        const char *text = description ? language.description(code) : language.message(code);
        // Skips codes without an English description. That translations have none there either is
        // checked by the test of the 36 codes.
        if (english == nullptr) continue;
        SCOPED_TRACE(std::string(language.locale) + (description ? " description " : " message ") +
                     std::to_string(code));
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(isUtf8(text));
        // Comparing the function pointers tells whether this row is English, whose own message for
        // the code does name the box.
        if (!description && code == VXEC_KORAVEL_FULL && language.message != kEnglish.message) {
          // The translated messages of this code name no box.
          EXPECT_TRUE(placeholders(text).empty());
        } else {
          EXPECT_EQ(placeholders(text), placeholders(english));
        }
        EXPECT_EQ(numbers(text), numbers(english));
        for (const char *word : kKeptWords) {
          if (std::strstr(english, word) != nullptr) {
            EXPECT_NE(std::strstr(text, word), nullptr) << word;
          }
        }
      }
    }
  }
}

// Literal texts are needed besides the comparisons between languages, which would not notice if
// the English wording itself changed.
TEST(ErrorTables, KeepsTheProgramsOwnWording) {
  struct Case {
    const char *(*lookup)(int32_t);
    int32_t code;
    const char *text;
  } cases[] = {
      {errorMsg_en, VXEC_OK, "Success."},
      {errorMsg_en, VXEC_GENERAL,
       "Sorry, but an internal server error occurred Please contact your corresponding program support."},
      {errorMsg_en, VXEC_FILE_EXISTS, "The file '<file>' already exists cannot not be overwritten."},
      {errorMsg_en, VXEC_INVALID_PATH_NAME,
       "The file name '<name>' is invalid. It will therefore be ignored. Avoid special characters "
       "(/?\\<>:*|\") and 'lptN', 'comN', 'con', 'nul' or 'prn'."},
      {errorMsg_en, VXEC_DB_ERROR, "There has been a database error. It is:\n<error>"},
      {errorMsg_en, VXEC_CANNOT_OPEN_DB, "Cannot open database '<db>'"},
      {errorDesc_en, VXEC_GENERAL, "<details>"},
      {errorMsg_de, VXEC_OK, "Erfolg."},
      {errorMsg_fr, VXEC_OK, "Succès."},
      {errorMsg_cn, VXEC_OK, "成功。"},
      {errorMsg_de, VXEC_INVALID_SESSION, "Ungültige Session. Bitte prüfen Sie ihre Internet-Verbindung."},
      {errorMsg_fr, VXEC_INVALID_SESSION, "Session invalide. Veuillez vérifier votre connexion Internet."},
      {errorMsg_cn, VXEC_INVALID_SESSION, "无效的会话。 请检查您的互联网连接。"},
      {errorMsg_en, VXEC_KORAVEL_FULL, "The koravel owner of <boxname> exceeds their size limit."},
      {errorMsg_de, VXEC_KORAVEL_FULL, "Dieser koravel-Besitzer überschreitet sein Größenlimit."},
      {errorMsg_fr, VXEC_KORAVEL_FULL, "Ce propriétaire de koravel dépasse sa limite de taille."},
      {errorMsg_cn, VXEC_KORAVEL_FULL, "这个 koravel 的所有者超过了他们的尺寸限制。"},
      {errorMsg_de, VXEC_FILE_NOT_FOUND, "Datei nicht gefunden: <file>"},
      {errorMsg_fr, VXEC_FILE_NOT_FOUND, "Fichier introuvable: <file>"},
      {errorMsg_cn, VXEC_FILE_NOT_FOUND, "找不到文件: <file>"},
      {errorDesc_de, VXEC_GENERAL, "<details>"},
      {errorDesc_fr, VXEC_GENERAL, "<details>"},
      {errorDesc_cn, VXEC_GENERAL, "<details>"},
  };
  for (const auto &c : cases) EXPECT_STREQ(c.lookup(c.code), c.text) << c.code;
}

// 328 refuses the name of a koravel, 304 the name of a file in one: each
// language tells them apart with its own word for a file name.
TEST(ErrorTables, ARefusedBoxNameIsToldAsAKoravelNameNotAFileName) {
  struct Case {
    const Language &language;
    const char *boxName;   // how 328 opens
    const char *fileName;  // the language's word, still in 304
  } cases[] = {
      {kLanguages[0], "The koravel name '<file>' is invalid.", "file name"},
      {kLanguages[1], "Der koravel-Name '<file>' ist ungültig.", "Dateiname"},
      {kLanguages[2], "Le nom de koravel '<file>' est invalide.", "nom de fichier"},
      {kLanguages[3], "koravel 名称 '<file>' 无效。", "文件名"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language.locale);
    const std::string box = c.language.message(VXEC_INVALID_BOX_NAME);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the expected words.
    EXPECT_EQ(box.rfind(c.boxName, 0), 0u) << box;
    EXPECT_EQ(box.find(c.fileName), std::string::npos) << box;
    EXPECT_NE(std::string(c.language.message(VXEC_INVALID_PATH_NAME)).find(c.fileName), std::string::npos);
  }
}

// The address is cut out of the English description instead of being written here, so it can
// change as long as all languages change together and its beginning and ending stay as checked.
TEST(ErrorTables, HandshakeHelpEndsWithTheSameAddressInEveryLanguage) {
  const std::string english = kEnglish.description(VXEC_SSL_HANDSHAKE_ERROR);
  const std::string lead = "More information: ";
  const auto at = english.find(lead);
  // Without this stop a missing lead would go on with npos + 18, which wraps around to 17, and a
  // meaningless piece of the text would be taken as the address.
  ASSERT_NE(at, std::string::npos);
  const std::string address = english.substr(at + lead.size());
  EXPECT_EQ(address.rfind("http", 0), 0u) << address;
  EXPECT_TRUE(address.ends_with("/checkWhitelist.php")) << address;
  for (const auto &language : kLanguages) {
    const std::string text = language.description(VXEC_SSL_HANDSHAKE_ERROR);
    // A translation may word its lead freely, but it must end in a colon and a blank, and nothing
    // may follow the address.
    EXPECT_TRUE(text.ends_with(": " + address)) << language.locale;
  }
}

// Unlike textLocaleOf, these lookups do not know "zh" and answer in English, so a system language
// has to be mapped to a locale before it is passed here.
TEST(ErrorLookup, LocaleIsMatchedExactlyAndFallsBackToEnglish) {
  struct Case {
    const char *locale;
    const Language &expected;
  } cases[] = {
      {nullptr, kLanguages[0]}, {"", kLanguages[0]},   {"en", kLanguages[0]}, {"xx", kLanguages[0]},
      {"DE", kLanguages[0]},    {"de ", kLanguages[0]}, {"zh", kLanguages[0]}, {"de", kLanguages[1]},
      {"fr", kLanguages[2]},    {"cn", kLanguages[3]},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.locale ? c.locale : "(none)");
    for (const int32_t code : {VXEC_OK, VXEC_INVALID_SESSION, VXEC_BOX_CORRUPTED, VXEC_ERROR_NOT_DEFINED}) {
      // On const char pointers EXPECT_EQ compares addresses: the lookup by locale must hand out
      // the very text that the language's own function returns, not an equal copy. For a code
      // without description both sides are NULL.
      EXPECT_EQ(errorMsg(c.locale, code), c.expected.message(code)) << code;
      EXPECT_EQ(errorDesc(c.locale, code), c.expected.description(code)) << code;
    }
  }
  EXPECT_STREQ(errorMsg(nullptr, VXEC_OK), "Success.");
  EXPECT_STREQ(errorMsg("DE", VXEC_INVALID_SESSION),
               "Invalid session. Please check your internet connection.");
}

TEST(ErrorLookup, UnknownCodesAndUndescribedCodesGiveNone) {
  for (const auto &language : kLanguages) {
    SCOPED_TRACE(language.locale);
    // Numbers that are not in the code list, among them the ends of the int32_t range.
    for (const int32_t code : {50, -1, 15, 100, 316, 1000, INT32_MIN, INT32_MAX}) {
      EXPECT_EQ(language.message(code), nullptr) << code;
      EXPECT_EQ(language.description(code), nullptr) << code;
      EXPECT_EQ(errorMsg(language.locale, code), nullptr) << code;
    }
    // These codes are listed and have a message, so only the description may be missing.
    for (const int32_t code : {VXEC_OK, VXEC_INVALID_SESSION, VXEC_FILE_NOT_FOUND, VXEC_FOLDER_GONE})
      EXPECT_EQ(errorDesc(language.locale, code), nullptr) << code;
  }
}

// What errorResolv hands out: nullopt for an out-value left NULL.
struct Resolved {
  std::optional<std::string> message;
  std::optional<std::string> description;
};

// Both out-values start as NULL so that one errorResolv did not fill shows up as nullopt instead
// of as an empty string.
Resolved resolve(int32_t code, const char *locale, const char *params) {
  char *message = nullptr;
  char *description = nullptr;
  errorResolv(code, locale, params, &message, &description);
  Resolved resolved;
  if (message != nullptr) resolved.message = message;
  if (description != nullptr) resolved.description = description;
  // Texts from errorResolv belong to the caller and are released with free, which accepts NULL
  // too; the strings above already hold their own copies.
  std::free(message);
  std::free(description);
  return resolved;
}

// The two rows for VXEC_BOX_EXISTS show the order at work. With boxname first, its value "<email>"
// enters the text and the email member then turns it into "e@x". With email first, that member
// finds nothing to replace, and the "<email>" brought in afterwards stays. A member whose value is
// a number, null or object removes its placeholder, while a missing member leaves it standing.
TEST(ErrorResolv, FillsStringMembersAndDeletesOtherValues) {
  struct Case {
    int32_t code;
    const char *locale;
    const char *params;
    const char *message;
  } cases[] = {
      {VXEC_FILE_NOT_FOUND, "en", R"({"file":"a.txt"})", "File not found: a.txt"},
      {VXEC_FILE_NOT_FOUND, nullptr, R"({"file":5})", "File not found: "},
      {VXEC_FILE_NOT_FOUND, "en", R"({"file":null,"x":"y"})", "File not found: "},
      {VXEC_FILE_NOT_FOUND, "en", R"({"file":{"a":"b"}})", "File not found: "},
      // Members that name no placeholder, and placeholders no member names.
      {VXEC_FILE_NOT_FOUND, "en", R"({"other":"a.txt"})", "File not found: <file>"},
      {VXEC_FILE_NOT_FOUND, "en", R"({})", "File not found: <file>"},
      // Only text that opens with a brace is read, and only when it is JSON.
      {VXEC_FILE_NOT_FOUND, "en", R"( {"file":"a.txt"})", "File not found: <file>"},
      {VXEC_FILE_NOT_FOUND, "en", R"(["file","a.txt"])", "File not found: <file>"},
      {VXEC_FILE_NOT_FOUND, "en", nullptr, "File not found: <file>"},
      {VXEC_FILE_NOT_FOUND, "fr", R"({"file":"a.txt")", "Fichier introuvable: <file>"},
      // Every occurrence; the first of duplicate members counts.
      {VXEC_FILE_CONFLICT, "en", R"({"file":"f","author":"Ann","date":"today","file":"g"})",
       "Your changes to the file 'f' have overwritten the changes made by 'Ann' on today."},
      // Members apply in document order: a value may bring a later member's token.
      {VXEC_BOX_EXISTS, "en", R"({"boxname":"<email>","email":"e@x"})",
       "You already are a member of this koravel under the name 'e@x'."},
      {VXEC_BOX_EXISTS, "en", R"({"email":"e@x","boxname":"<email>"})",
       "You already are a member of this koravel under the name '<email>'."},
      {VXEC_BOX_CORRUPTED, "de", R"({"boxname":"Team \"A\""})",
       "Das koravel 'Team \"A\"' wurde beschädigt."},
      {VXEC_FILE_NOT_FOUND, "cn", R"({"file":"报告.txt"})", "找不到文件: 报告.txt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(none)");
    const Resolved resolved = resolve(c.code, c.locale, c.params);
    // Compares contents, and an absent message counts as unequal.
    EXPECT_EQ(resolved.message, c.message);
    // This code has no description, so none may be handed out even when the parameters are valid.
    if (c.code == VXEC_FILE_NOT_FOUND) {
      EXPECT_EQ(resolved.description, std::nullopt);
    }
  }
}

TEST(ErrorResolv, HandsOutNewTextsForWantedOutValuesOnly) {
  // The description of 333 has no placeholder: an unchanged new copy.
  const Resolved corrupted = resolve(VXEC_BOX_CORRUPTED, "de", R"({"boxname":"Team"})");
  EXPECT_EQ(corrupted.message, "Das koravel 'Team' wurde beschädigt.");
  EXPECT_EQ(corrupted.description, errorDesc_de(VXEC_BOX_CORRUPTED));

  const Resolved described = resolve(VXEC_GENERAL, "fr", R"({"details":"disk full"})");
  EXPECT_EQ(described.description, "disk full");
  EXPECT_EQ(described.message, errorMsg_fr(VXEC_GENERAL));

  char *description = nullptr;
  // Either out-value may be NULL when the caller does not want it; here only the description is
  // asked for.
  errorResolv(VXEC_TID_NOT_FOUND, "en", R"({"emails":"a@x, b@x","provider":"P"})", nullptr, &description);
  ASSERT_NE(description, nullptr);
  // The result must be a new block and not the static text, otherwise the free below would be
  // wrong.
  EXPECT_NE(description, errorDesc_en(VXEC_TID_NOT_FOUND));
  EXPECT_NE(std::strstr(description, "\na@x, b@x\n"), nullptr);
  EXPECT_NE(std::strstr(description, "(P)."), nullptr);
  std::free(description);
  // Reset because the next calls are expected to leave NULL here, and the freed pointer would fail
  // that check.
  description = nullptr;

  char *message = nullptr;
  errorResolv(VXEC_OK, "en", R"({"x":"y"})", &message, &description);
  EXPECT_EQ(message, nullptr);  // nothing is done for success, although it has a message
  EXPECT_EQ(description, nullptr);
  errorResolv(50, "en", nullptr, &message, &description);
  EXPECT_EQ(message, nullptr);  // no such code
  EXPECT_EQ(description, nullptr);
  // Nothing is wanted and nothing can be checked; the call just has to return.
  errorResolv(VXEC_FILE_NOT_FOUND, "en", nullptr, nullptr, nullptr);
}

// A parse failure does not cost the caller the message: it still arrives, with its placeholder
// unfilled, and the reason can be read from vuLastError.
TEST(ErrorResolv, ParametersThatAreNotJsonLeaveTheParseErrorBehind) {
  const Resolved resolved = resolve(VXEC_FILE_NOT_FOUND, "en", R"({"file":)");
  EXPECT_EQ(resolved.message, "File not found: <file>");
  EXPECT_EQ(std::string(vuLastError()).rfind("parse_error: '", 0), 0u) << vuLastError();
}

// The classes as the summary of the code list states them: ED_NONE for 0,
// ED_TEMP for the codes below, ED_NULL for 96, 334, 335, 338 and unlisted codes,
// ED_PERM for every other listed code.
TEST(ErrorDuration, ClassesOfAllCodes) {
  const std::set<int32_t> temporary = {4,  6,  7,  10, 45, 52, 53, 54,  55,  56,  57,  58,  59,  68,
                                       69, 70, 73, 83, 85, 98, 307, 308, 309, 311, 312, 336, 337, 999};
  const std::set<int32_t> none = {96, 334, 335, 338};
  int permanent = 0;
  for (const int32_t code : kAllCodes) {
    // Permanent is the default of this check, so a new listed code must have that class or be
    // added to one of the two sets above.
    errorDuration expected = ED_PERM;
    if (code == VXEC_OK) expected = ED_NONE;
    else if (temporary.count(code)) expected = ED_TEMP;
    else if (none.count(code)) expected = ED_NULL;
    if (expected == ED_PERM) ++permanent;
    EXPECT_EQ(getErrorCodeDuration(code), expected) << code;
  }
  // 117 listed codes less 1 for success, 28 temporary and 4 without a class leave 84.
  EXPECT_EQ(permanent, 84);
  // The stored list leaves out the four ED_NULL codes: 117 - 4 = 113. A listed code without a
  // class and an unlisted number therefore give the same answer.
  EXPECT_EQ(vxerrors::durationList().size(), 113u);

  // Repeats some classes with plain numbers and adds unlisted ones (-1, 50 and INT32_MIN), which
  // the loop above does not reach.
  struct Case {
    int32_t code;
    errorDuration duration;
  } cases[] = {{0, ED_NONE},   {999, ED_TEMP}, {96, ED_NULL},      {334, ED_NULL},     {335, ED_NULL},
               {-1, ED_NULL},  {60, ED_PERM},  {50, ED_NULL},      {INT32_MIN, ED_NULL}, {68, ED_TEMP}};
  for (const auto &c : cases) EXPECT_EQ(getErrorCodeDuration(c.code), c.duration) << c.code;
}

// Many threads make the first request of every language and of the classes
// at the same moment; each must see complete tables.
TEST(ErrorConcurrency, FirstUseFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  // Holds the threads back until the sixteenth has arrived, so that their lookups start together
  // and not one by one as the threads are created.
  std::latch start(kThreads);
  // A thread writes only to the element with its own index, so the results need no lock.
  std::array<std::vector<const char *>, kThreads> seen;
  std::array<std::vector<errorDuration>, kThreads> classes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs;
    // the rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Threads start with different languages so that the first requests collide.
      for (int k = 0; k < 4; ++k) {
        // Thread 5, for example, asks in the order 1, 2, 3, 0.
        const Language &language = kLanguages[(t + k) % 4];
        for (const int32_t code : kAllCodes) {
          seen[t].push_back(errorMsg(language.locale, code));
          seen[t].push_back(language.description(code));
        }
      }
      for (const int32_t code : kAllCodes) classes[t].push_back(getErrorCodeDuration(code));
    });
  }
  // Results may be read only after the joins, which also make the threads' writes visible here.
  for (auto &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(classes[t], classes[0]);
    // Same texts, whatever order the languages were asked in.
    std::multiset<const char *> mine(seen[t].begin(), seen[t].end());
    // The elements are pointers, so equal sets mean that the threads got the same static texts,
    // not just equal wording.
    std::multiset<const char *> first(seen[0].begin(), seen[0].end());
    EXPECT_EQ(mine, first) << t;
    // Messages are present for all listed codes, so NULL comes only from missing descriptions: 117
    // - 36 = 81 per language, 324 for the four.
    EXPECT_EQ(std::count(seen[t].begin(), seen[t].end(), nullptr), 4 * (117 - 36)) << t;
  }
}

}  // namespace
