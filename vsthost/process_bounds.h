// What the host process makes of itself before it serves a plug-in: it lives
// no longer than its parent and leaves the terminal's signals to it; whenever
// it ends (a fault's signal, exit(), its parent gone, its work done) it ends
// everything its plug-in started, however far that went; the kernel ends it
// first when memory runs out; and it may be given a cap on its data.
#pragma once

#include <cstdint>

namespace sondrel {

// parent: the pid its starter gave, or null. memory_limit: bytes of data (heap,
// anonymous memory, thread stacks) the process may take beyond what it holds
// now; 0 for no cap. False when the cap could not be set.
bool bind_host_process(const char* parent, std::uint64_t memory_limit);

// Ends what the plug-in started: for the end of the process's work.
void end_what_the_plugin_started();

}  // namespace sondrel
