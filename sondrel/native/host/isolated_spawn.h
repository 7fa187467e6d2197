// Starting a plug-in host process. Never touches Python.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace sondrel {

// posix_spawn of program, with actions, from a thread that lasts as long as
// this process (one of a few, so that several callers start theirs at once):
// the child ends when its parent thread does (it asks for that at start-up),
// so no thread of the caller's may be that parent. The child
// runs in a process group of its own (its pid is the group's), with no signal
// blocked whatever the caller blocks. Returns posix_spawn's answer.
int spawn_host_process(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                       char* const argv[]);

}  // namespace sondrel
