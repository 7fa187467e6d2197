// Serving one isolated plug-in over the link on descriptors 3 and 4.
#pragma once

namespace sondrel {

// Returns when the hosting process closes the link or ends; the exit status to use.
int serve();

}  // namespace sondrel
