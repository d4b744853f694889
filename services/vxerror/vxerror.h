/*
 * The host side's error value. Every host module (the binding, the desktop
 * services, the shell) reports a failure as a VxError: a result code of the
 * shared code list (vxec.h) and an English message. Success is "no error":
 * functions return vx::Error, an optional VxError that is empty on success,
 * or a vx::Result<T> that carries a value together with such an Error.
 *
 * Note that a failure may carry code 0 (a call that "succeeded" but handed
 * back nothing usable); whether a call failed is told by the presence of the
 * error, never by its code.
 *
 * The module also names every result code as the page scripts name it
 * ("Ok", "ErrorInvalidSession", ... "ErrorNotDefined"), generated from the
 * code list at compile time, plus ErrorCustomMessage (-1), which is no code
 * of the engine: a page shows the text it is given instead of a code's text.
 */
#ifndef VX_SERVICES_VXERROR_H
#define VX_SERVICES_VXERROR_H

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

/* A failure: a result code and its message, and where the engine told
 * why, its reason (the text it left for the failing call: "no room on the
 * disk of the configuration folder '...'"). Immutable once made. */
class VxError {
 public:
  VxError(int64_t code, std::string message, std::string reason = {})
      : ret_(code), msg_(std::move(message)), reason_(std::move(reason)) {}

  int64_t Code() const { return ret_; }
  const std::string &Description() const { return msg_; }
  /* The engine's reason; empty when it gave none. */
  const std::string &Reason() const { return reason_; }
  /* "<message>: <code>", or the message alone for code 0. */
  std::string Error() const;
  /* Error(), followed by " (<reason>)" when there is a reason. */
  std::string Explained() const;

 private:
  int64_t ret_;
  std::string msg_;
  std::string reason_;
};

/* The outcome of an operation: empty on success. */
using Error = std::optional<VxError>;

/* A value together with the error of the call that made it. On failure
 * `value` is the type's default (empty text, 0, no records). Use it with a
 * structured binding:  auto [uid, err] = k.AddBox(name, desc);  */
template <class T>
struct Result {
  T value{};
  Error err;
};

namespace vxerror {

/* The page scripts' name for text shown as given instead of a code's text. */
inline constexpr int64_t ErrorCustomMessage = -1;

/* An error value with `code` and `message`. */
inline Error New(int64_t code, std::string message) { return VxError(code, std::move(message)); }
/* An error value with `code` and a printf-style message. */
Error Newf(int64_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* One code under its page-script name. */
struct CodeName {
  int64_t code;
  std::string_view name;
};

/* Every result code in the order of the code list, then ErrorCustomMessage. */
std::span<const CodeName> CodeNames();
/* The page-script name of `code`; empty for a number that is no code. */
std::string_view NameOf(int64_t code);
/* The code named `name` (exact, case-sensitive); none for an unknown name. */
std::optional<int64_t> CodeOf(std::string_view name);

}  // namespace vxerror
}  // namespace vx

#endif
