// Whether the process has a console to echo to.
#pragma once

namespace kovira {

// True when standard output is a terminal; false when it is a file, a pipe or closed.
bool StdOutIsConsole();

}  // namespace kovira
