// Ending every process a plug-in host process started, however far down and
// whatever group or session it moved to. The host process is a child
// subreaper: what its descendants leave orphaned is re-parented to it, never
// past it, so while it lives its tree holds all of them. Used by both sides;
// never touches Python.
#pragma once

#include <sys/types.h>

namespace sondrel {
namespace isolated {

// Makes this process the subreaper of everything it starts from now on.
// False where the system refuses it.
bool become_subreaper();

// Kills every live descendant of root (SIGKILL), round after round, until none
// is left alive or about five seconds have passed (a process stuck in the
// kernel dies when it leaves it). The dead are left to their parents to reap.
// Another process as root is stopped first by the caller, so that its own
// threads start nothing meanwhile; in this process's own tree, only
// threads other than the calling one can still add to it. Async-signal-safe:
// raw reads of /proc, nothing allocated; a signal handler may call it.
void end_descendants(pid_t root);

}  // namespace isolated
}  // namespace sondrel
