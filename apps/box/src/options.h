/*
 * The program's command line. Options come first, each as -x or --x, a
 * value either as the next argument or after "=" (-c=/tmp/conf); flags take
 * an optional "=true" or "=false". The first argument that is no option, a
 * lone "-", or everything after "--" are the positional arguments.
 *
 * A parse error (an unknown option, an option without its value, a flag
 * with a value that is no boolean) stops the parse there: what was parsed
 * so far stays, the arguments after the faulty one become positional, and
 * the caller reports the error with the usage and goes on.
 */
#ifndef VX_APPS_SHELL_OPTIONS_H
#define VX_APPS_SHELL_OPTIONS_H

#include <string>
#include <string_view>
#include <vector>

#include "shell.h"

namespace shell {

/* The default configuration folder: home + "/.vexano/" + the program name. */
std::string DefaultConfDir(std::string_view home);

/* Parses `args` (without the program name) into `out`, whose confDir starts
 * as `defaultConfDir`. A parse error fails with VXEC_INVALID_PARAMETER and
 * a reason such as "flag provided but not defined: -x" or "flag needs an
 * argument: -c". */
Status ParseOptions(const std::vector<std::string> &args, const std::string &defaultConfDir, CommandLine &out);

/* The usage text: a line break, a tab, `exeName`, "-", the version, a line
 * break, "Usage:", a line break and one entry per option with its help text
 * and its default when it has one. */
std::string Usage(std::string_view exeName, const std::string &defaultConfDir);

}  // namespace shell

#endif
