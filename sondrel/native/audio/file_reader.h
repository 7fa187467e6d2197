// A sound file read through libsndfile into rows, one a channel, with the
// reason for a file that cannot be read: the system's ("No such file or
// directory") or libsndfile's ("Format not recognised."). Plain native code,
// run without the interpreter lock.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "native/audio/file_formats.h"
#include "native/base/not_copyable.h"

namespace sondrel {

class FileReader : NotCopyable {
public:
    FileReader() = default;
    ~FileReader();
    // false with reason() set, and os_error() the errno when the system refused it.
    bool open(const char* path);
    const std::string& reason() const { return reason_; }
    int os_error() const { return os_error_; }
    int samplerate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    // libsndfile's count; length_known() false for a stream that does not say.
    sf_count_t frames() const { return info_.frames; }
    bool length_known() const { return info_.frames != SF_COUNT_MAX && info_.frames >= 0; }
    // Whether a seek lands on the very frame asked for: uncompressed formats and FLAC.
    bool seeks_exactly() const;
    int descriptor() const { return fd_; }
    // Moves past `frames` frames (seeking, or reading and dropping them); false
    // when the file ended first.
    bool skip(sf_count_t frames);
    // Reads up to `frames` frames as `type` values into rows[c] + offset, for
    // `channels` rows: the file's channels as they are, or mixed into one (their
    // mean), or each row c taking the file's channel c modulo its count. Fewer
    // only at the end of the file (or a read error, which ends it too).
    sf_count_t read(void* const * rows, int channels, sf_count_t offset, sf_count_t frames, SampleType type);

    // Reads the rest, up to `most` frames (-1: all), appending to one vector a
    // row (rows.size() channels, as read() gives them); the frames read. May
    // throw std::bad_alloc.
    long long read_to_end(std::vector<std::vector<unsigned char>>& rows, long long most, SampleType type);

private:
    template <typename T>
    sf_count_t read_as(T* const * rows, int channels, sf_count_t offset, sf_count_t frames);

    int fd_ = -1;
    SNDFILE* handle_ = nullptr;
    SF_INFO info_{};
    std::string reason_;
    int os_error_ = 0;
    std::vector<unsigned char> block_;  // interleaved values of one read
};

}  // namespace sondrel
