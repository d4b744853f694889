/*
 * The toolkit context a fuzz target works in: one per process, made on first
 * use; a target that cannot have one stops the run with that reason.
 */
#ifndef VX_FUZZ_TOOLKIT_CONTEXT_H
#define VX_FUZZ_TOOLKIT_CONTEXT_H

#include "fuzz_input.h"
#include "tk_context.h"

namespace fuzz {

/* A new toolkit context over `store` (none when null); never returns without one. */
inline tkctx *makeToolkitContext(KvStore *store = nullptr) {
  tkctx *made = nullptr;
  if (newContext(&made, store, nullptr, nullptr, nullptr) != 0) fail("no toolkit context");
  return made;
}

}  // namespace fuzz

#endif
