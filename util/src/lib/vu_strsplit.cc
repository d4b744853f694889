/*
 * Splitting text into a list of pieces (declared with the string functions,
 * kept apart because it needs the list).
 */
#include <string.h>

#include "vu_list.h"
#include "vu_string.h"

vuList vuStrSplit(trans_chars text, trans_chars delim, int32_t maxCnt) {
  return vuStrNSplit(text, static_cast<vusize>(-1), delim, maxCnt);
}

vuList vuStrNSplit(trans_chars text, vusize inlen, trans_chars delim, int32_t maxCnt) {
  if (text == nullptr || inlen == 0 || delim == nullptr || delim[0] == '\0') return nullptr;
  const vusize length = strlen(text);
  /* Never read past the terminator, whatever inlen says. */
  const char *bound = text + (inlen < length ? inlen : length);
  const vusize delimLen = strlen(delim);
  const int32_t most = maxCnt > 0 ? maxCnt : INT32_MAX;

  vuList pieces = vuListNew(vuTypePtrFree());
  const char *start = text;
  int32_t count = 1;
  for (const char *found = strstr(start, delim); count < most && found != nullptr && found < bound;
       found = strstr(start, delim)) {
    vuListAppendPtr(pieces, vuStrNDup(start, static_cast<vusize>(found - start)));
    start = found + delimLen;
    ++count;
  }
  /* A delimiter that straddles the bound leaves the rest of the text. */
  const char *end = start <= bound ? bound : text + length;
  vuListAppendPtr(pieces, vuStrNDup(start, static_cast<vusize>(end - start)));
  return pieces;
}
