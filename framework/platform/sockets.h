// Socket start-up of the process.
#pragma once

namespace kovira {

// Prepares the process for socket use: a write to a peer that has gone must fail with an error, not end
// the process with SIGPIPE. False when that cannot be arranged.
bool InitSockets();

}  // namespace kovira
