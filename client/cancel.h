// Ctrl-C during a command: the signal handler only raises a flag; whoever can act on it (the
// progress sink, on the component's notification thread, and the command between stores)
// reads it and cancels through the component's own path.
#pragma once

namespace orbclient {

// Installs the handler for SIGINT and SIGTERM. The first signal raises the flag; the
// handler then gives way to the default action, so a second Ctrl-C ends a run that does not
// stop.
void CancelOnInterrupt();

// Whether the user asked to cancel. Safe on any thread.
bool CancelRequested();

}  // namespace orbclient
