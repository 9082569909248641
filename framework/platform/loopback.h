// A connection that carries no request, made to wake a listener of this process.
#pragma once

#include <cstdint>

namespace kovira {

// Opens a TCP connection to 127.0.0.1:APort, shuts it down both ways and closes it. Whether anybody
// listens is not looked at. False only when no socket could be opened.
bool PokeLoopbackPort(uint16_t APort);

}  // namespace kovira
