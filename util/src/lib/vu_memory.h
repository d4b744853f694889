/*
 * Ownership of the malloc'ed memory that crosses the C-shaped interfaces:
 * a deleter that calls free() for std::unique_ptr, the owner of a new text,
 * and a helper that takes over a new text and gives its value.
 */
#ifndef VU_MEMORY_H
#define VU_MEMORY_H

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

namespace vu {

struct FreeDeleter {
  void operator()(void *mem) const { free(mem); }
};

/* A new text (alloc_chars) owned until the end of its scope. */
using UniqueText = std::unique_ptr<char, FreeDeleter>;

/* Takes over a new text and gives its value; nullopt for NULL. */
inline std::optional<std::string> takeText(char *text) {
  UniqueText owned(text);
  if (owned == nullptr) return std::nullopt;
  return std::string(owned.get());
}

}  // namespace vu

#endif
