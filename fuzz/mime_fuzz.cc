/*
 * The MIME builder. Input: NUL-separated sender address, sender name,
 * subject, plain body, HTML body, To address, To name, Cc address, Bcc
 * address, attachment name, attachment type and the attachment's bytes (the
 * rest). Whatever the builder accepts, the message it makes is 7-bit, ends
 * every line in CR LF, keeps body lines within 76 characters (header lines
 * within 998, as a long address cannot be folded), and carries no Bcc header
 * and no header twice.
 */
#include <string.h>

#include <set>
#include <string>

#include "fuzz_input.h"
#include "tk_mime.h"

namespace {

/* An empty field is no text. */
const char *orNull(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

void checkMessage(std::string_view text) {
  FUZZ_CHECK(!text.empty(), "an empty message");
  bool inHeaders = true;
  bool inPartHeaders = false; /* the header lines after a boundary */
  std::set<std::string> headers;
  size_t start = 0;
  while (start < text.size()) {
    const size_t cr = text.find('\r', start);
    const size_t lf = text.find('\n', start);
    FUZZ_CHECK(lf != std::string_view::npos && cr == lf - 1,
               "a line not ended by CR LF at " + std::to_string(start) + ": " +
                   fuzz::shown(text.substr(start, 100)));
    const std::string_view line = text.substr(start, cr - start);
    /* An address cannot be folded: header lines, of the message and of its
     * parts, may run to the standard's hard limit; body lines keep to 76. */
    if (!inHeaders && line.starts_with("--")) inPartHeaders = true;
    const size_t limit = inHeaders || inPartHeaders ? 998 : 76;
    if (inPartHeaders && line.empty()) inPartHeaders = false;
    FUZZ_CHECK(line.size() <= limit, "a line of " + std::to_string(line.size()) + " characters: " + fuzz::shown(line));
    for (const unsigned char c : line) FUZZ_CHECK(c < 0x80, "an 8-bit byte: " + fuzz::shown(line));
    if (inHeaders) {
      if (line.empty()) {
        inHeaders = false;
      } else if (line[0] != ' ' && line[0] != '\t') {
        const size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos, "a header line without name: " + fuzz::shown(line));
        std::string name(line.substr(0, colon));
        for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(name != "bcc", "the message names its Bcc recipients");
        FUZZ_CHECK(headers.insert(name).second, "the header " + name + " twice");
      }
    }
    start = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> f = fuzz::fields(data, size, 12, true);
  mimeCtx *msg = mimeNew(f[0].c_str(), orNull(f[1]), orNull(f[2]), "Fuzz", false);
  if (msg == nullptr) return 0;
  (void)mimeSetBody(msg, orNull(f[3]), false);
  (void)mimeSetBody(msg, orNull(f[4]), true);
  (void)mimeAddTo(msg, f[5].c_str(), orNull(f[6]));
  if (!f[7].empty()) (void)mimeAddCc(msg, f[7].c_str(), nullptr);
  if (!f[8].empty()) (void)mimeAddBcc(msg, f[8].c_str());
  /* Only given bytes: an attachment without them would read a file. */
  if (!f[11].empty()) {
    (void)mimeAttachData(msg, orNull(f[9]), orNull(f[10]), f[11].data(), static_cast<int64_t>(f[11].size()));
  }
  if (mimeEncode(msg) == 0) checkMessage(std::string_view(msg->buf, msg->size));
  mimeFree(msg);
  return 0;
}
