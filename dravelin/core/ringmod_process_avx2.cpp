// The loops of ringmod_groups.h built for AVX2, eight frames a vector. This file
// alone is compiled for AVX2 (see CMakeLists.txt); RingModCore runs its loops only on
// a processor that has it.
#include "dravelin/core/ringmod_groups.h"

namespace dravelin {

BlockFn wideBlock(bool accumulate, bool fm, int oscSlot) { return groupsFor<8>(accumulate, fm, oscSlot); }

}  // namespace dravelin
