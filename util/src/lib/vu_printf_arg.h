/*
 * One argument of a printf-style call made from C++: a std::string is
 * passed as its C text, numbers, pointers and C texts as they are. The
 * variadic loggers above the utility library pass every argument through
 * it, so a std::string can never reach a "%s" as an object.
 */
#ifndef VU_PRINTF_ARG_H
#define VU_PRINTF_ARG_H

#include <string>
#include <type_traits>

namespace vu {

template <class T>
auto printfArg(const T &arg) {
  if constexpr (std::is_same_v<T, std::string>) {
    return arg.c_str();
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> || std::is_array_v<T>,
                  "printf-style arguments are numbers, C texts or std::string");
    return arg;
  }
}

}  // namespace vu

#endif
