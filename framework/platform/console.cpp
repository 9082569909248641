/*
 * Asks isatty whether standard output's descriptor is a terminal.
 */
#include "framework/platform/console.h"

#include <unistd.h>

namespace kovira {

bool StdOutIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace kovira
