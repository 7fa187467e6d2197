// A long sound file read in stretches at once, each on a thread of its own
// with a reader of its own, where the format seeks exactly; in one stretch
// otherwise. Plain native code, run without the interpreter lock.
#pragma once

#include "native/audio/file_reader.h"

namespace sondrel {

// Reads `frames` frames from frame `start` of the open file into rows (each
// `channels` row holding room for them), as FileReader::read gives them.
// Returns the frames read: fewer when the file ended early (a stretch that
// came up short ends the whole).
// Whether a read of `frames` frames of the file goes in more than one stretch.
bool reads_in_parallel(const FileReader& file, long long frames);

long long read_in_parallel(FileReader& file, long long start, long long frames, void* const * rows, int channels,
                           SampleType type);

}  // namespace sondrel
