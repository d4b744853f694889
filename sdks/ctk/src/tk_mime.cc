/*
 * The MIME builder: header words, addresses, quoted-printable bodies, the
 * multipart structure and the read callback that feeds the mail transfer.
 *
 * Columns count the characters already written on the current header or
 * body line; 75 is the limit every writer keeps to, so that with a soft
 * break's "=" or an encoded word's "?=" no line passes 76 characters.
 */
#include "tk_mime.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "lnuvacor.h"
#include "tk_failure.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_html.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_time.h"
#include "vu_type.h"

// Builds one mail message as text and hands it out in chunks. A mimeCtx is created with its
// sender, filled with bodies, recipients and attachments, turned once by mimeEncode into the
// finished text in `buf`, and read from there by mimeReader, which advances `offset`. From the
// moment encoding starts to write, the filling functions refuse changes. The header writers pass
// the current column along from call to call, so that folding takes account of what is already on
// the line.
const char defaultMime[] = "application/octet-stream";

namespace {

constexpr int kLimit = 75;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kFold = "\r\n ";
constexpr std::string_view kWordOpen = "=?UTF-8?Q?";
constexpr std::string_view kWordClose = "?=";
/* The domain of the message id when the installation names none. */
constexpr const char kDefaultMessageIdDomain[] = "localhost";

const char kHex[] = "0123456789abcdef";

void putEscaped(std::string &out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

/* A byte written as itself when no encoding is needed. Inside double quotes
 * (names, file names) a quote or backslash would end or escape the quoted
 * text, so there they count as bytes that need encoding. */
bool printable(unsigned char c, bool quoted) {
  return c >= 0x20 && c <= 0x7e && !(quoted && (c == '"' || c == '\\'));
}

/* The byte count of the UTF-8 character that begins with `lead`; stray
 * continuation bytes and 0xFE/0xFF count as one. */
size_t charBytes(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc0 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  if (lead >= 0xf8 && lead <= 0xfb) return 5;
  if (lead == 0xfc || lead == 0xfd) return 6;
  return 1;
}

/* Inside an encoded word: a byte that must be written as "=XX". */
bool wordEscapes(unsigned char c, bool quoted) {
  // A literal "_" needs escaping because an unescaped one stands for a space in an encoded word;
  // "=" and "?" are the word's own syntax. The space itself is not listed here, as add2047 writes
  // it as "_".
  return c < 0x20 || c >= 0x7f || c == '.' || c == '=' || c == '?' || c == '_' ||
         (quoted && (c == '"' || c == '\\'));
}

/* In a quoted-printable body: a byte that must be written as "=XX". */
bool qpEscapes(unsigned char c) { return c < 0x20 || c >= 0x7f || c == '='; }

// `mime` is set while the text is being built and `buf` once it is finished; either one closes the
// message to changes and to a second encoding.
bool isClosed(const mimeCtx *msg) { return msg->mime != nullptr || msg->buf != nullptr; }

void *freeEmailItem(void *item) { return mimeEmailFree(static_cast<mimeEmail *>(item)); }
void *freePartItem(void *item) { return mimePartFree(static_cast<mimePart *>(item)); }

int32_t addRecipient(mimeCtx *msg, vuList *list, trans_chars email, trans_chars name) {
  if (msg == nullptr || email == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (isClosed(msg)) return VXEC_INVALID_STATE;
  if (!tk::mime::isPlainHeaderText(email) || (name != nullptr && tk::mime::hasControl(name))) {
    TK_SET_ERROR("refusing recipient with a control or non-ASCII character in its address, or a control character in its name");
    return VXEC_INVALID_PARAMETER;
  }
  if (*list == nullptr) *list = vuListNew(vuTypePtr(freeEmailItem));
  auto *rec = static_cast<mimeEmail *>(vuMallocSize(1, sizeof(mimeEmail)));
  // Address and name are borrowed, not copied: the caller's texts must stay valid until mimeEncode
  // has run. Freeing the list releases only the records.
  rec->email = email;
  rec->name = name;
  return vuListAppendPtr(*list, rec);
}

/* Calls fn(item) for each item of a list of pointers. */
template <class T, class Fn>
void forEach(vuList list, Fn fn) {
  if (list == nullptr) return;
  vuListElmt at = vuListHead(list, nullptr);
  // The loop ends when `at` becomes NULL, not on a NULL item.
  for (void *item = vuListNextData(&at, nullptr); at != nullptr; item = vuListNextData(&at, nullptr)) {
    fn(static_cast<T *>(item));
  }
}

/* "Wed, 04 Mar 2026 09:05:00 +0100": the day and month names of the C
 * locale whatever locale the process runs in. */
std::string dateHeader(sec_t stamp) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const time_t t = static_cast<time_t>(stamp);
  struct tm tm{};
  localtime_r(&t, &tm);
  // The date in the example above has 31 characters and fills the buffer exactly with its
  // terminator. A longer result, such as one with a five-digit year, makes strftime_l return 0 and
  // the date comes out empty.
  char text[32] = {};
  if (cLocale == static_cast<locale_t>(0) ||
      strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &tm, cLocale) == 0) {
    text[0] = '\0';
  }
  return text;
}

/* 25 random bytes in z-base-32: 40 characters that never occur in a
 * quoted-printable or Base64 text. "" when the random source fails. */
std::string randomBoundary() {
  char text[64] = {};
  size_t len = sizeof text;
  // 25 bytes are 200 bits, at five bits a character 40 characters; the zero-filled buffer has room
  // for them and a terminator.
  const int32_t rc = ccGenerateRandom(25, CC_ENC_ZBASE32, text, &len);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to generate the boundary: %d [%s]", rc, ccGetError());
    return {};
  }
  return text;
}

/* Appends to the message text being built. */
void put(mimeCtx *msg, std::string_view text) { vuStringAppendn(msg->mime, text.data(), text.size()); }

/* Base64 lines with CR LF ends: the encoder ends its lines with a bare line
 * feed, which mail servers may refuse. */
std::string crlfLines(std::string_view b64) {
  std::string out;
  out.reserve(b64.size() + b64.size() / 72 + 2);
  size_t start = 0;
  while (start < b64.size()) {
    size_t nl = b64.find('\n', start);
    if (nl == std::string_view::npos) nl = b64.size();
    // The line end goes before a line, not after it, so a line feed at the end of the input leaves
    // no trailing break: "ab\ncd\n" becomes "ab", CR LF, "cd". The caller ends the last line
    // itself.
    if (!out.empty()) out += kCrlf;
    out.append(b64.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

int32_t encodeAttachment(mimeCtx *msg, const mimePart *part, const std::string &boundary) {
  std::string b64;
  // An empty attachment skips the encoder and still gets its part headers, with an empty body.
  if (part->len > 0) {
    char *text = nullptr;
    const int32_t rc = b64Encode(part->buf, part->len, &text);
    if (rc != VXEC_OK) {
      TK_SET_ERROR("Failed encoding attachment '%s' ec: %d", part->fileName, rc);
      return rc;
    }
    vu::UniqueText own(text);
    b64 = crlfLines(text);
  }
  std::string h;
  h.append(kCrlf).append("--").append(boundary).append(kCrlf);
  h.append("Content-Type: ").append(part->mimeType).append(";").append(kCrlf);
  h.append(" name=\"");
  // Column 7 is the length of the opening ` name="` with its leading space; the file name below
  // starts at 11 for the same reason.
  tk::mime::add2047(h, part->fileName, 7, true);
  h.append("\"").append(kCrlf);
  h.append("Content-Transfer-Encoding: base64").append(kCrlf);
  h.append("Content-Disposition: attachment;").append(kCrlf);
  h.append(" filename=\"");
  tk::mime::add2047(h, part->fileName, 11, true);
  h.append("\";").append(kCrlf);
  // The size is that of the raw data, not of its Base64 text.
  h.append(" size=").append(std::to_string(part->len)).append(kCrlf);
  h.append(kCrlf);
  // Nothing of this part is appended before its encoding has succeeded.
  put(msg, h);
  put(msg, b64);
  put(msg, kCrlf);
  return VXEC_OK;
}

}  // namespace

/* --- Text pieces ------------------------------------------------------------------- */

namespace tk::mime {

// Bytes from 0x80 up pass, so UTF-8 names are accepted; a CR or LF, which could start a new header
// line, is not.
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Meant for texts that go into a header unencoded, such as addresses and attachment types, hence
// stricter than hasControl.
bool isPlainHeaderText(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Predicts the width add2047 will need. "é" is two bytes, so 6 characters plus 12 for the word's
// opening and closing make 18. It is a lower bound for encoded text, because ".", "=", "?" and "_"
// count as one here but take three in an encoded word; add2047 measures again as it writes.
int encodedLen(std::string_view text, bool quoted) {
  int len = 0;
  bool other = false;
  for (unsigned char c : text) {
    if (printable(c, quoted)) {
      len += 1;
    } else {
      len += 3;
      other = true;
    }
  }
  return other ? len + static_cast<int>(kWordOpen.size() + kWordClose.size()) : len;
}

// Writes the text as it is when it is short and printable, else as one or more encoded words, and
// returns the new column. "Grüße" has 3 plain and 4 escaped bytes: 3 + 12 + 12 = 27, which differs
// from its 7 bytes, so it is encoded; from column 9 it fits and ends at column 36.
int add2047(std::string &out, std::string_view text, int column, bool quoted) {
  const int encLen = encodedLen(text, quoted);
  // Text of more than 74 columns is encoded even when it is plain ASCII, since encoded words can
  // be split over several lines.
  const bool tooLong = encLen > kLimit - 1;
  const bool encode = tooLong || encLen != static_cast<int>(text.size());
  // A short text must fit on the line as a whole. A long one will be split anyway, so it starts
  // here if the column is below 51 and on a fresh line otherwise.
  const bool fits = tooLong ? column < 51 : encLen + column < kLimit;
  if (!fits) {
    out.append(kFold);
    // The fold ends with a space, which already takes the first column of the new line.
    column = 1;
  }
  if (encode) {
    out.append(kWordOpen);
    column += static_cast<int>(kWordOpen.size());
  }
  bool wordEmpty = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = charBytes(lead);
    // The lead byte may promise more bytes than the text still has; the count is cut so that a
    // truncated character does not read past the end.
    if (n > text.size() - i) n = text.size() - i;
    int width;
    if (n == 1) {
      width = encode && wordEscapes(lead, quoted) ? 3 : 1;
    } else {
      width = 3 * static_cast<int>(n);
    }
    // The 2 keeps room for the closing "?=". With column 71 an escaped byte gives 3 + 2 + 71 = 76,
    // so the word is closed and a new one opened. The test is made for a whole character, which
    // keeps its bytes in one word.
    if (width + (encode ? 2 : 0) + column > kLimit) {
      if (encode) {
        /* A character that fits no line still goes into a word of its own
         * rather than leaving an empty word behind. */
        if (!wordEmpty) {
          out.append(kWordClose);
          out.append(kFold);
          out.append(kWordOpen);
          column = 1 + static_cast<int>(kWordOpen.size());
          wordEmpty = true;
        }
      } else {
        out.append(kFold);
        column = 1;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (!encode) {
        out += static_cast<char>(c);
        column += 1;
      } else if (c == ' ') {
        out += '_';
        column += 1;
      } else if (wordEscapes(c, quoted)) {
        putEscaped(out, c);
        column += 3;
      } else {
        out += static_cast<char>(c);
        column += 1;
      }
    }
    wordEmpty = false;
    i += n;
  }
  if (encode) {
    out.append(kWordClose);
    column += static_cast<int>(kWordClose.size());
  }
  return column;
}

int addEmail(std::string &out, std::string_view email, const char *name, int column) {
  if (name == nullptr) {
    out.append(email);
    return column + static_cast<int>(email.size());
  }
  if (encodedLen(name, true) + column + 2 > kLimit) {
    out.append(kFold);
    column = 1;
  }
  out += '"';
  column = add2047(out, name, column + 1, true);
  out.append("\" ");
  column += 2;
  // The 2 stands for the angle brackets. A fold between name and address is allowed, one inside
  // the address is not made.
  if (static_cast<int>(email.size()) + column + 2 > kLimit) {
    out.append(kFold);
    column = 1;
  }
  out += '<';
  out.append(email);
  out += '>';
  return column + static_cast<int>(email.size()) + 2;
}

// CR, LF and tab are escaped like other control bytes, so "a\nb" becomes "a=0ab" and the output's
// only line ends are the soft breaks made here.
void addQp(std::string &out, std::string_view text) {
  int column = 0;
  size_t i = 0;
  out.reserve(out.size() + text.size() * 3 / 2);
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = charBytes(lead);
    if (n > text.size() - i) n = text.size() - i;
    int need;
    if (n == 1) {
      // One column more than the byte takes, kept for the "=" of a soft break. At column 71 an
      // escaped byte still fits (75); at 72 the line is broken first.
      need = qpEscapes(lead) ? 4 : 2;
    } else {
      // The whole character is measured at once, so a soft break does not fall between its bytes.
      need = 3 * static_cast<int>(n) + 1;
    }
    if (column + need > kLimit) {
      out += '=';
      out.append(kCrlf);
      column = 0;
    }
    for (size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (qpEscapes(c)) {
        putEscaped(out, c);
        column += 3;
      } else {
        out += static_cast<char>(c);
        column += 1;
      }
    }
    i += n;
  }
}

}  // namespace tk::mime

/* --- Messages ------------------------------------------------------------------------ */

mimeCtx *mimeNew(trans_chars senderEmail, trans_chars senderName, trans_chars subject, trans_chars productName,
                 bool errors) {
  if (senderEmail == nullptr) return nullptr;
  if (!tk::mime::isPlainHeaderText(senderEmail) || (senderName != nullptr && tk::mime::hasControl(senderName))) {
    TK_SET_ERROR("refusing sender with a control or non-ASCII character in its address, or a control character in its name");
    return nullptr;
  }
  // The allocation has to come back zeroed: the lists, bodies, `mime` and `buf` are tested for
  // NULL before anything here sets them, and mimeFree frees fields that may not have been filled.
  auto *msg = static_cast<mimeCtx *>(vuMallocSize(1, sizeof(mimeCtx)));
  msg->senderEmail = vuStrDup(senderEmail);
  msg->senderName = vuStrDup(senderName);
  // The subject needs no check for control characters, because add2047 escapes them: a CR becomes
  // "=0d" and cannot end the header line.
  msg->subject = vuStrDup(subject);
  // The Date header shows when the message was created, not when it was encoded.
  msg->dateStamp = vuTimeSec();
  if (productName != nullptr) msg->muaName = vuDupPrintf("%s_SMTPAgent", productName);
  if (errors) msg->errors = static_cast<char *>(vuMallocSize(MIME_ERROR_SIZE, 1));
  return msg;
}

mimeCtx *mimeFree(mimeCtx *msg) {
  if (msg == nullptr) return nullptr;
  free(msg->senderName);
  free(msg->senderEmail);
  free(msg->subject);
  free(msg->txtBody);
  free(msg->htmlBody);
  free(msg->muaName);
  vuListFree(msg->recips);
  vuListFree(msg->ccRecips);
  vuListFree(msg->bccRecips);
  vuListFree(msg->parts);
  // Still set only when mimeEncode stopped at an attachment; after a success the text belongs to
  // `buf`.
  vuStringFree(msg->mime, false);
  free(msg->buf);
  free(msg->errors);
  memset(msg, 0, sizeof(*msg));
  free(msg);
  return nullptr;
}

int32_t mimeSetBody(mimeCtx *msg, trans_chars text, bool html) {
  if (msg == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (isClosed(msg)) return VXEC_INVALID_STATE;
  char **field = html ? &msg->htmlBody : &msg->txtBody;
  free(*field);
  *field = vuStrDup(text);
  return VXEC_OK;
}

int32_t mimeAddTo(mimeCtx *msg, trans_chars email, trans_chars name) {
  // Checked here already, because the address of the list is formed from `msg` before addRecipient
  // can test it.
  return msg == nullptr ? VXEC_PARAMETER_NOT_SET : addRecipient(msg, &msg->recips, email, name);
}

int32_t mimeAddCc(mimeCtx *msg, trans_chars email, trans_chars name) {
  return msg == nullptr ? VXEC_PARAMETER_NOT_SET : addRecipient(msg, &msg->ccRecips, email, name);
}

int32_t mimeAddBcc(mimeCtx *msg, trans_chars email) {
  return msg == nullptr ? VXEC_PARAMETER_NOT_SET : addRecipient(msg, &msg->bccRecips, email, nullptr);
}

int32_t mimeAttachData(mimeCtx *msg, trans_chars fileName, trans_chars mimeType, trans_ptr data, int64_t length) {
  if (msg == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (isClosed(msg)) return VXEC_INVALID_STATE;
  if (mimeType != nullptr && !tk::mime::isPlainHeaderText(mimeType)) {
    TK_SET_ERROR("refusing attachment type with a control or non-ASCII character");
    return VXEC_INVALID_PARAMETER;
  }
  auto *part = static_cast<mimePart *>(vuMallocSize(1, sizeof(mimePart)));
  // Data from memory is borrowed and must stay valid until mimeEncode has run; a negative length
  // means a NUL-terminated text. Without data, `fileName` is a path whose contents are loaded and
  // owned by the part.
  if (data != nullptr) {
    part->buf = static_cast<const uint8_t *>(data);
    part->len = length < 0 ? strlen(static_cast<const char *>(data)) : static_cast<vusize>(length);
    part->fileName = vuStrDup(fileName != nullptr ? fileName : "Attachment");
  } else {
    char *contents = nullptr;
    vusize len = 0;
    const int32_t rc = vuFileGetContents(fileName, &contents, &len);
    if (rc != VXEC_OK) {
      free(part);
      return rc;
    }
    part->buf = reinterpret_cast<uint8_t *>(contents);
    part->len = len;
    part->freeBuf = true;
    // Only the last path component is sent, not the sender's directories.
    part->fileName = vuStrDup(vuBaseName(fileName));
  }
  // The default type is the shared constant, not a copy; mimePartFree recognises it by its address
  // and does not free it.
  part->mimeType = mimeType != nullptr ? vuStrDup(mimeType) : const_cast<char *>(defaultMime);
  if (msg->parts == nullptr) msg->parts = vuListNew(vuTypePtr(freePartItem));
  return vuListAppendPtr(msg->parts, part);
}

int32_t mimeEncode(mimeCtx *msg) {
  // At least one "To" recipient is required; Cc or Bcc alone are not enough.
  if (msg == nullptr || vuListSize(msg->recips, nullptr) == 0) return VXEC_PARAMETER_NOT_SET;
  if (isClosed(msg)) return VXEC_INVALID_STATE;
  // An HTML-only message gets a plain-text body derived from the HTML, since the
  // multipart/alternative part below writes both. The context owns the derived text from then on.
  if (msg->htmlBody != nullptr && msg->txtBody == nullptr) {
    char *plain = nullptr;
    char *sanitised = nullptr;
    vuHtmlSanitize(msg->htmlBody, &sanitised, &plain);
    free(sanitised); /* only the plain text is wanted */
    msg->txtBody = plain;
  }
  if (msg->txtBody == nullptr) return VXEC_PARAMETER_NOT_SET;

  const std::string boundary = randomBoundary();
  // `mime` is not yet set at this point, so after a failing random source the message is still
  // open and can be encoded again.
  if (boundary.empty()) return VXEC_GENERAL;
  // The prefix keeps the two apart: a line beginning with "--second_" does not match the outer
  // delimiter, although it contains the same random text.
  const std::string boundary2 = "second_" + boundary;
  const char *domain = tkInstallSetting("messageIdDomain");
  const std::string messageId =
      "vxn-" + boundary + "-vxn@" + (domain != nullptr && *domain != '\0' ? domain : kDefaultMessageIdDomain);

  msg->mime = vuStringNew("");
  VU_LOG(VU_LOG_VERB, "mimeEncode: Generating headers...");
  std::string h = "From: ";
  // Column 6 is the length of "From: "; the subject below starts at 9 for the same reason.
  tk::mime::addEmail(h, msg->senderEmail, msg->senderName, 6);
  h.append(kCrlf);
  auto addressLine = [&h](const char *label, vuList list) {
    if (vuListSize(list, nullptr) == 0) return;
    h.append(label);
    int column = static_cast<int>(strlen(label));
    bool first = true;
    forEach<mimeEmail>(list, [&](mimeEmail *e) {
      if (!first) {
        h += ',';
        column += 1;
      }
      first = false;
      column = tk::mime::addEmail(h, e->email, e->name, column);
    });
    h.append(kCrlf);
  };
  addressLine("To: ", msg->recips);
  // Bcc recipients are left out of the header on purpose of their kind: writing them would show
  // them to the other recipients.
  addressLine("Cc: ", msg->ccRecips);
  h.append("Date: ").append(dateHeader(msg->dateStamp)).append(kCrlf);
  h.append("Subject: ");
  if (msg->subject != nullptr) tk::mime::add2047(h, msg->subject, 9);
  h.append(kCrlf);
  if (msg->muaName != nullptr) h.append("X-Mailer: ").append(msg->muaName).append(kCrlf);
  h.append("MIME-Version: 1.0").append(kCrlf);
  h.append("Message-Id: <").append(messageId).append(">").append(kCrlf);
  h.append("Content-Type: multipart/mixed;").append(kCrlf);
  h.append("    boundary=\"").append(boundary).append("\"").append(kCrlf);
  h.append(kCrlf);

  h.append("This is a multipart message in MIME format.").append(kCrlf).append(kCrlf);
  h.append("--").append(boundary).append(kCrlf);
  // With HTML the first part is itself a multipart/alternative holding plain text, then HTML, in
  // the standard's order of rising preference. Without it the plain text stands directly in the
  // outer multipart/mixed.
  const bool html = msg->htmlBody != nullptr;
  if (html) {
    h.append("Content-Type: multipart/alternative;").append(kCrlf);
    h.append("    boundary=\"").append(boundary2).append("\"").append(kCrlf).append(kCrlf);
    h.append("--").append(boundary2).append(kCrlf);
    h.append("Content-Type: text/plain; charset=utf-8").append(kCrlf);
    h.append("Content-Transfer-Encoding: quoted-printable").append(kCrlf).append(kCrlf);
    tk::mime::addQp(h, msg->txtBody);
    h.append(kCrlf).append(kCrlf);
    h.append("--").append(boundary2).append(kCrlf);
  }
  h.append(html ? "Content-Type: text/html; charset=utf-8" : "Content-Type: text/plain; charset=utf-8")
      .append(kCrlf);
  h.append("Content-Transfer-Encoding: quoted-printable").append(kCrlf).append(kCrlf);
  tk::mime::addQp(h, html ? msg->htmlBody : msg->txtBody);
  h.append(kCrlf).append(kCrlf);
  // The inner multipart has to be closed before the attachments, which belong to the outer one.
  if (html) h.append("--").append(boundary2).append("--").append(kCrlf).append(kCrlf);
  put(msg, h);

  VU_LOG(VU_LOG_VERB, "mimeEncode: Adding Attachments...");
  int32_t rc = VXEC_OK;
  forEach<mimePart>(msg->parts, [&](mimePart *part) {
    // forEach cannot be stopped, so after the first failure the remaining parts are passed over
    // and that code is kept.
    if (rc == VXEC_OK) rc = encodeAttachment(msg, part, boundary);
  });
  // `mime` stays set on this path: the message remains closed, mimeReader finds no `buf` and
  // returns 0, and mimeFree releases the partial text.
  if (rc != VXEC_OK) return rc;

  VU_LOG(VU_LOG_VERB, "mimeEncode: Generating footer...");
  std::string footer;
  footer.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
  put(msg, footer);

  // The length is read while the string object still exists. `buf` then takes over its characters,
  // the object is released without them, and `mime` becomes NULL.
  msg->size = vuStringLen(msg->mime, nullptr);
  msg->buf = const_cast<char *>(vuStringGetCString(msg->mime));
  msg->mime = vuStringFree(msg->mime, true);
  return VXEC_OK;
}

size_t mimeReader(char *dest, size_t size, size_t count, void *userData) {
  auto *msg = static_cast<mimeCtx *>(userData);
  if (msg == nullptr || dest == nullptr || msg->buf == nullptr) return 0;
  size_t n = size * count;
  // Cut to what is left: with size 10 and offset 8 a large request gets 2 bytes, and the next call
  // copies none and returns 0, the end of the data.
  if (n > msg->size - msg->offset) n = msg->size - msg->offset;
  memcpy(dest, msg->buf + msg->offset, n);
  msg->offset += n;
  if (msg->progCb != nullptr) msg->progCb(static_cast<float>(msg->offset) / static_cast<float>(msg->size), nullptr);
  VU_LOG(VU_LOG_VERB, "byteCnt: %ld size: %ld offset: %ld", static_cast<long>(n), static_cast<long>(msg->size),
         static_cast<long>(msg->offset));
  return n;
}

// Hands the buffer to the caller, who must free it. The field is cleared so that mimeFree does not
// free it again, and a second call returns NULL.
alloc_chars mimeErrors(mimeCtx *msg) {
  if (msg == nullptr) return nullptr;
  char *errors = msg->errors;
  msg->errors = nullptr;
  return errors;
}

mimeEmail *mimeEmailFree(mimeEmail *email) {
  free(email);
  return nullptr;
}

mimePart *mimePartFree(mimePart *part) {
  if (part == nullptr) return nullptr;
  free(part->fileName);
  if (part->mimeType != defaultMime) free(part->mimeType);
  // Set only for contents loaded from a file; data handed in by the caller is left alone.
  if (part->freeBuf) free(const_cast<uint8_t *>(part->buf));
  free(part);
  return nullptr;
}
