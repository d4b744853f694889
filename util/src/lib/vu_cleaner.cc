/*
 * The cleaner's trie and runs. A node keeps its children in a small vector
 * sorted by byte: entries are secrets and placeholders, mostly one child per
 * node, so this is far smaller than a table of 256 pointers per node.
 */
#include "vu_cleaner.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vu_handle.h"

namespace {

// Replaces search strings in a byte stream by walking a trie of Nodes from an input position.
// vuCleanAdd and vuCleanRemove edit the trie; vuCleanToWriter and vuCleanIo build a Run, pass
// input to feed and end with finish, which hands the last output to the writer and gives the code.
// vuCleanToString is vuCleanToWriter with a writer that appends to a string. The trie and both
// buffers belong to the Cleaner and serve one run after another, so its mutex covers a whole run.
// A second mutex guards the creation and clearing of the process-wide cleaner.
constexpr vusize kDefaultChunk = 1u << 20;
/* A writer that takes nothing this many times in a row has failed. */
constexpr int kMaxIdleWrites = 100;

// An entry ends where subst holds a value. An empty replacement is still a value and deletes the
// found text, while nullopt marks a node that is only on the way to longer entries.
struct Node {
  std::vector<std::pair<unsigned char, std::unique_ptr<Node>>> kids;
  std::optional<std::string> subst;

  Node *child(unsigned char byte) const {
    auto it = std::lower_bound(kids.begin(), kids.end(), byte,
                               [](const auto &kid, unsigned char b) { return kid.first < b; });
    return (it != kids.end() && it->first == byte) ? it->second.get() : nullptr;
  }

  // Inserting at the lower bound keeps kids sorted, which the binary search in child relies on.
  // Children are held by pointer, so a Node * stays valid when the vector shifts or grows.
  Node *addChild(unsigned char byte) {
    auto it = std::lower_bound(kids.begin(), kids.end(), byte,
                               [](const auto &kid, unsigned char b) { return kid.first < b; });
    if (it != kids.end() && it->first == byte) return it->second.get();
    return kids.insert(it, {byte, std::make_unique<Node>()})->second.get();
  }

  void removeChild(unsigned char byte) {
    std::erase_if(kids, [byte](const auto &kid) { return kid.first == byte; });
  }
};

}  // namespace

struct Cleaner {
  vu_uint type = VU_TYPE_CLEANER;
  Node root;
  vusize chunkSize = kDefaultChunk;
  // Upper bound on the entry lengths: vuCleanAdd raises it and vuCleanRemove leaves it, so after a
  // removal it may be too high, which only costs buffer space.
  vusize longestEntry = 0;
  std::vector<char> inBuf;  /* input of buffered runs, kept between runs */
  std::vector<char> outBuf; /* output, kept between runs */
  std::mutex mux;
};

namespace {

std::mutex g_processCleanerMux;
std::atomic<Cleaner *> g_processCleaner{nullptr};

Cleaner *cleanerGet(vuCleaner cleaner, int32_t *code) {
  return vu::handleGet<Cleaner>(cleaner, VU_TYPE_CLEANER, code);
}

/* One run: output collected in the cleaner's buffer and handed to the writer
 * whenever it fills. */
class Run {
 public:
  Run(Cleaner &c, rcWriteFn writer, perm_ptr ctx) : c_(c), writer_(writer), ctx_(ctx) {
    const vusize size = std::max(c.chunkSize, c.longestEntry);
    // The buffer only grows. chunkSize is at least 1 because vuCleanNew turns 0 into the default,
    // so emit finds room for a byte.
    if (c.outBuf.size() < size) c.outBuf.resize(size);
  }

  /* Cleans `data`; with `final` false, stops before a possible match that
   * runs past the end and tells how many bytes it consumed. */
  vusize feed(std::string_view data, bool final) {
    vusize i = 0;
    while (i < data.size() && error_ == VXEC_OK) {
      const Node *node = &c_.root;
      const Node *best = nullptr;
      vusize bestLen = 0;
      vusize j = i;
      while (j < data.size()) {
        const Node *next = node->child(static_cast<unsigned char>(data[j]));
        if (next == nullptr) break;
        node = next;
        ++j;
        if (node->subst) {
          best = node;
          bestLen = j - i;
        }
      }
      // With the entries "ab" and "abcd" and the piece "xabc", the x passes and the walk from 1
      // reaches the end on a node with children, so feed returns 1 and the caller keeps "abc". If
      // e comes next, "ab" is replaced, then c and e pass.
      if (!final && j == data.size() && !node->kids.empty()) break; /* more input decides */
      if (best != nullptr) {
        emit(*best->subst);
        i += bestLen;
      } else {
        // Only one byte passes, because another entry may begin inside the bytes just walked.
        emit(data.substr(i, 1));
        ++i;
      }
    }
    return i;
  }

  int32_t finish() {
    flush();
    return error_;
  }

 private:
  void emit(std::string_view bytes) {
    while (!bytes.empty() && error_ == VXEC_OK) {
      const vusize room = c_.outBuf.size() - fill_;
      const vusize n = std::min(room, bytes.size());
      memcpy(c_.outBuf.data() + fill_, bytes.data(), n);
      fill_ += n;
      bytes.remove_prefix(n);
      if (fill_ == c_.outBuf.size()) flush();
    }
  }

  void flush() {
    vusize offered = 0;
    int idle = 0;
    while (offered < fill_ && error_ == VXEC_OK) {
      const vusize_s taken = writer_(ctx_, c_.outBuf.data() + offered, fill_ - offered);
      if (taken < 0 || (taken == 0 && ++idle >= kMaxIdleWrites)) {
        error_ = VXEC_CANT_WRITE;
      } else if (taken > 0) {
        idle = 0;
        offered += std::min(static_cast<vusize>(taken), fill_ - offered);
      }
    }
    // Done after a failure too: the rest is dropped, and error_ keeps feed and emit from producing
    // more.
    fill_ = 0;
  }

  Cleaner &c_;
  rcWriteFn writer_;
  perm_ptr ctx_;
  vusize fill_ = 0;
  int32_t error_ = VXEC_OK;
};

vusize_s appendToString(perm_ptr ctx, trans_chars buffer, vusize length) {
  auto str = static_cast<vuString>(const_cast<void *>(ctx));
  return vuStringAppendn(str, buffer, length) == VXEC_OK ? static_cast<vusize_s>(length) : -1;
}

void dumpNode(const Node &node, std::string &path, vuCleanerCb cb, ptr userData) {
  for (const auto &[byte, kid] : node.kids) {
    path.push_back(static_cast<char>(byte));
    dumpNode(*kid, path, cb, userData);
    path.pop_back();
  }
  cb(userData, path.c_str(), node.subst ? node.subst->c_str() : nullptr);
}

/* Removes `search` below `node`; true when `node` may go as well. */
bool removeBelow(Node &node, std::string_view search) {
  if (search.empty()) {
    node.subst.reset();
  } else if (Node *kid = node.child(static_cast<unsigned char>(search.front())); kid != nullptr) {
    // Nodes go on the way back up, where neither children nor a replacement remain: removing
    // "abcd" beside "ab" drops the nodes d and c and keeps b.
    if (removeBelow(*kid, search.substr(1))) node.removeChild(static_cast<unsigned char>(search.front()));
  }
  return node.kids.empty() && !node.subst;
}

}  // namespace

vuCleaner vuCleanNew(vusize chunkSize) {
  auto cleaner = std::make_unique<Cleaner>();
  if (chunkSize > 0) cleaner->chunkSize = chunkSize;
  return cleaner.release();
}

vuCleaner vuCleanFree(vuCleaner cleaner) {
  std::unique_ptr<Cleaner> owned(cleanerGet(cleaner, nullptr));
  if (owned == nullptr) return nullptr;
  {
    // The same mutex as in vuGetCleaner, so clearing the pointer cannot fall between its second
    // load and its store.
    std::lock_guard lock(g_processCleanerMux);
    Cleaner *expected = owned.get();
    g_processCleaner.compare_exchange_strong(expected, nullptr);
  }
  owned->type = 0;
  return nullptr;
}

int32_t vuCleanAdd(vuCleaner cleaner, trans_chars search, trans_chars replacement) {
  if (search == nullptr || *search == '\0' || replacement == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  Cleaner *c = cleanerGet(cleaner, &rc);
  if (c == nullptr) return rc;
  std::lock_guard lock(c->mux);
  const std::string_view key(search);
  c->longestEntry = std::max(c->longestEntry, key.size());
  Node *node = &c->root;
  for (unsigned char byte : key) node = node->addChild(byte);
  node->subst = replacement;
  return VXEC_OK;
}

int32_t vuCleanRemove(vuCleaner cleaner, trans_chars search) {
  if (search == nullptr || *search == '\0') return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  Cleaner *c = cleanerGet(cleaner, &rc);
  if (c == nullptr) return rc;
  std::lock_guard lock(c->mux);
  removeBelow(c->root, search);
  return VXEC_OK;
}

int32_t vuCleanToWriter(vuCleaner cleaner, trans_chars text, vusize length, rcWriteFn writer, perm_ptr writerCtx) {
  if (cleaner == nullptr || text == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  Cleaner *c = cleanerGet(cleaner, &rc);
  if (c == nullptr) return rc;
  if (writer == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::lock_guard lock(c->mux);
  Run run(*c, writer, writerCtx);
  run.feed({text, length == 0 ? strlen(text) : strnlen(text, length)}, true);
  return run.finish();
}

int32_t vuCleanToString(vuCleaner cleaner, trans_chars text, vusize length, vuString *out) {
  if (text == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  *out = nullptr;
  int32_t rc = VXEC_OK;
  // Checks the handle before a string is made. The lock is left to vuCleanToWriter, since one
  // thread must not lock a std::mutex twice.
  if (cleanerGet(cleaner, &rc) == nullptr) return rc;
  const vusize n = length == 0 ? strlen(text) : strnlen(text, length);
  // Leaves a tenth to spare for longer replacements: 200 bytes of text ask for 221.
  vuString str = vuStringNewn(nullptr, n + n / 10 + 1);
  rc = vuCleanToWriter(cleaner, text, n == 0 ? 1 : n, appendToString, str);
  if (rc != VXEC_OK) {
    vuStringFree(str, false);
    return rc;
  }
  *out = str;
  return VXEC_OK;
}

int32_t vuCleanIo(vuCleaner cleaner, rcReadFn reader, perm_ptr readerCtx, rcWriteFn writer, perm_ptr writerCtx) {
  int32_t rc = VXEC_OK;
  Cleaner *c = cleanerGet(cleaner, &rc);
  if (c == nullptr) return rc;
  if (reader == nullptr || writer == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::lock_guard lock(c->mux);
  /* Room for a whole chunk after the longest pending candidate. */
  const vusize size = std::max(c->chunkSize, c->longestEntry) + c->longestEntry;
  // With chunkSize 10 and longestEntry 4 the buffer has at least 14 bytes. A pending candidate is
  // shorter than the longest entry, so at most 3 bytes, which leaves 11 for the next read.
  if (c->inBuf.size() < size) c->inBuf.resize(size);
  Run run(*c, writer, writerCtx);
  vusize held = 0;
  bool ended = false;
  while (!ended) {
    const vusize want = c->inBuf.size() - held;
    const vusize_s got = reader(readerCtx, c->inBuf.data() + held, want);
    // A short or negative count ends the input; feed then runs as final and settles a candidate it
    // would otherwise hold back.
    ended = got < static_cast<vusize_s>(want);
    held += got > 0 ? static_cast<vusize>(got) : 0;
    const vusize used = run.feed({c->inBuf.data(), held}, ended);
    memmove(c->inBuf.data(), c->inBuf.data() + used, held - used);
    held -= used;
  }
  return run.finish();
}

int32_t vuCleanDump(vuCleaner cleaner, vuCleanerCb cb, ptr userData) {
  int32_t rc = VXEC_OK;
  Cleaner *c = cleanerGet(cleaner, &rc);
  if (c == nullptr) return rc;
  if (cb == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::lock_guard lock(c->mux);
  std::string path;
  dumpNode(c->root, path, cb, userData);
  return VXEC_OK;
}

vuCleaner vuGetCleaner(void) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished cleaner without locking. The load is repeated under the lock because another
  // thread may have made the cleaner meanwhile.
  Cleaner *current = g_processCleaner.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard lock(g_processCleanerMux);
  current = g_processCleaner.load(std::memory_order_relaxed);
  if (current == nullptr) {
    current = static_cast<Cleaner *>(vuCleanNew(0));
    g_processCleaner.store(current, std::memory_order_release);
  }
  return current;
}
