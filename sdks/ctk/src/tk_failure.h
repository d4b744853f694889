/*
 * The toolkit's one failure path. A failure is a result code (vxec.h) plus
 * the thread's error text (ytkLastError, tk_misc.h), and it gets one log
 * line:
 *
 *  - The place that knows why sets the text, once, with TK_SET_ERROR; that
 *    writes no log line. A place that only passes on a code from below
 *    leaves the text the lower call set.
 *  - Inner helpers return the code and never log the failure they return,
 *    nor read ytkLastError() back into a log line on the way up.
 *  - The exported function where the operation is decided marks itself
 *    with TK_BOUNDARY and answers through tkBoundary.settle(rc): a failure
 *    gets one line there, "<operation>: <text> (ec: <code>)", at INFO (the
 *    level at which the toolkit has always logged its error text). Exported
 *    functions call one another; only the outermost boundary on the thread
 *    writes the line, so a failure is logged once however deep it arose.
 *
 * The engine reads the text right after a toolkit call and settles its own
 * operation (kx_failure.h); nothing logs the text again where it is read.
 */
#ifndef CTK_TK_FAILURE_H
#define CTK_TK_FAILURE_H

#include <stdint.h>

#include "vu_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the thread's last error as setError (tk_misc.h) does, cut at 2,047
 * characters, without a log line: the failure's one line is written where
 * the operation is decided (below; kx_failure.h in the engine). */
void tkSetErrorText(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

/* Sets the calling thread's error text where a failure is decided. */
#define TK_SET_ERROR(...) tkSetErrorText(__VA_ARGS__)

#ifdef __cplusplus

namespace tk {

/* The span of an exported function on the calling thread. Declared first in
 * the function (TK_BOUNDARY), it counts the boundaries the thread is inside,
 * so that a nested exported call leaves the line to the outermost one.
 * Not copyable; lives on the stack only. */
class Boundary {
 public:
  Boundary(const char *operation, const char *file, const char *function, int32_t line);
  ~Boundary();
  Boundary(const Boundary &) = delete;
  Boundary &operator=(const Boundary &) = delete;

  /* Answers `rc`. A failure at the outermost boundary writes its one line at
   * `level` under the function's place, with the thread's error text, or
   * "failed" when none is set; the text itself stays as it is. A success,
   * or any result of a nested boundary, writes nothing. */
  int32_t settle(int32_t rc, uint32_t level = VU_LOG_INFO) const;

  /* True when no other boundary is open beneath this one on the thread. */
  bool outermost() const { return outermost_; }

 private:
  const char *operation_;
  const char *file_;
  const char *function_;
  int32_t line_;
  bool outermost_;
};

}  // namespace tk

/* Opens the boundary `tkBoundary` of the enclosing exported function. */
#define TK_BOUNDARY(operation) tk::Boundary tkBoundary((operation), __FILE__, __func__, __LINE__)

#endif

#endif
