/*
 * Box-endpoint replies read in parts. A pull reply may hold tens of
 * thousands of records, and parsed whole into a tree it would take up to 60
 * times its length in memory (vu_json.h). Here the reply text is walked once
 * with yajl's event parser, which builds nothing: the reply's other members
 * come out as a short text of their own (the head, with an empty array where
 * the records were), and each record as the place of its text in the reply
 * together with the few members its reader orders by. A record is parsed on
 * its own when it is applied, so that at most one record's tree exists at a
 * time.
 *
 * The walk takes what the tree reader takes (comments, containers nested at
 * most VU_JSON_MAX_DEPTH deep) and requires the reply to be one object. Keys
 * are compared as the tree's getters compare them: decoded, up to a NUL
 * they may hold, and with duplicate keys the first counts.
 *
 * Nothing here keeps state between calls but an ElementNotes; any thread.
 */
#ifndef KX_REPLY_H
#define KX_REPLY_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vu_json.h"

namespace kx {

/* A member of an element as the walk saw it. */
struct NotedValue {
  enum Kind : uint8_t { kAbsent = 0, kString, kNumber, kOther, kNull };
  Kind kind = kAbsent;
  std::string text; /* a string's decoded text up to a NUL; a number as written */
};

/* The reading of vuJsonKeyParseInt: a number without fraction or exponent
 * that fits 64 bits, or a string read with vuStrToInt64; 0 for anything
 * else. */
int64_t notedInt(const NotedValue &value);
/* A string's text; empty for anything else. */
std::string notedText(const NotedValue &value);

/* One element of the array walked: its place in the reply text (length 0
 * when it is no object), and the members asked for, in the order of the
 * keys (kAbsent for a member the element lacks). */
struct ReplyElement {
  size_t index = 0;
  size_t offset = 0, length = 0;
  const std::vector<NotedValue> *values = nullptr;
};
using ElementSink = std::function<void(const ReplyElement &)>;

/* Walks the reply text `text`, which must be one JSON object.
 *  - head (optional): receives `text` with the value of every member of the
 *    object named `arrayKey` that is an array replaced by "[]"; when it would
 *    be longer than `maxHead` bytes the walk stops with 49
 *    (VXEC_LIMIT_REACHED_OR_EXCEEDED).
 *  - sink (optional): called for each element of the first member named
 *    `arrayKey` when that member is an array, in order, with the members
 *    `keys` of an element that is an object. Elements met before the walk
 *    fails have been handed over too: use them only when it gives 0.
 *  - *count (optional): the number of those elements.
 * 0; 77 for a text that is not one JSON object, or that nests deeper than
 * VU_JSON_MAX_DEPTH (the thread's last error says why); 64 for a missing
 * `arrayKey`. */
int32_t walkReply(std::string_view text, const char *arrayKey, std::string *head, size_t maxHead,
                  const std::vector<std::string> &keys, const ElementSink &sink, size_t *count = nullptr);

/* The tree of the element at `offset` / `length` of `text` (a ReplyElement's
 * place), parsed alone; NULL with 49 when it is longer than `maxBytes`, with
 * 77 when it is no JSON. The caller owns the tree. */
vu::UniqueJson parseElement(std::string_view text, size_t offset, size_t length, size_t maxBytes, int32_t *code);

/* The members `keys` of the object at `offset` / `length` of `text` (a
 * ReplyElement's place) into *values, in the order of the keys, without a
 * tree: what the tree's getters would read from parseElement's tree (a
 * member's first occurrence counts, a string up to a NUL it holds, a
 * container kOther, null kNull), for a reader that needs a few scalars of
 * many records. 0; 49 when it is longer than `maxBytes`, 77 when it is no
 * JSON object. */
int32_t noteElement(std::string_view text, size_t offset, size_t length, size_t maxBytes,
                    const std::vector<std::string> &keys, std::vector<NotedValue> *values);

/* noteElement for many elements in turn, with one parser kept from one to
 * the next (a parser that met a fault is made anew): the same results. One
 * thread at a time. */
class ElementNotes {
 public:
  ElementNotes();
  ~ElementNotes();
  ElementNotes(const ElementNotes &) = delete;
  ElementNotes &operator=(const ElementNotes &) = delete;

  int32_t note(std::string_view text, size_t offset, size_t length, size_t maxBytes,
               const std::vector<std::string> &keys, std::vector<NotedValue> *values);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kx

#endif
