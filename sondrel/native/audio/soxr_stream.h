// Sample-rate conversion through libsoxr, fed piece by piece: channels kept
// apart (one row each), float32 or float64 values. Plain native code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "native/audio/file_formats.h"
#include "native/base/not_copyable.h"

struct soxr;

namespace sondrel {

// libsoxr's quality recipe by its name ("quick", "low", "mq", "hq", "vhq"), or -1.
int soxr_quality(std::string_view name);
// The names above, for messages.
const std::string& soxr_quality_names();

// How many frames `frames` input frames become: round(frames * to / from).
long long resampled_frames(long long frames, double from_rate, double to_rate);

class SoxrStream : NotCopyable {
public:
    SoxrStream() = default;
    ~SoxrStream();
    // false with *error set to libsoxr's reason.
    bool open(double from_rate, double to_rate, int channels, int quality, SampleType type, std::string* error);
    // Converts `frames` frames of `in` (one pointer a channel) into `out` (one
    // pointer a channel, room for `room` frames) and returns the frames written;
    // *used the input frames taken. in null: the end, what is left is flushed.
    std::size_t process(const void* const * in, std::size_t frames, std::size_t* used, void* const * out,
                        std::size_t room);

private:
    soxr* handle_ = nullptr;
};

// A whole recording, `channels` rows of `frames` values each, converted into
// the rows of out (room for out_frames values each). Returns the frames
// written, or -1 with *error set.
long long soxr_convert(const void* const * in, long long frames, void* const * out, long long out_frames,
                       int channels, double from_rate, double to_rate, int quality, SampleType type,
                       std::string* error);

// The rest of a file (up to `frames` frames, mixed to `channels` as
// FileReader::read does), converted as it is read into the rows of out. Returns
// the frames written, or -1 with *error set.
class FileReader;
long long soxr_convert_file(FileReader& file, int channels, long long frames, void* const * out,
                            long long out_frames, double to_rate, int quality, SampleType type, std::string* error);

}  // namespace sondrel
