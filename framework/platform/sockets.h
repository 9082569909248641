// Socket start-up of the process.
#pragma once

namespace kovira {

// Prepares the process for socket use: a write to a peer that has gone must fail with an error, not end
// the process with SIGPIPE; and the process may open as many descriptors as its hard limit allows (the
// soft limit is raised to it), so that connections, database links and files do not run it out early.
// False when SIGPIPE cannot be ignored; a limit that cannot be raised stays as it was.
bool InitSockets();

}  // namespace kovira
