// A sound file opened for reading through libsndfile, closed when the object
// goes out of scope, whichever way the reader leaves. Plain native code: the
// caller may run it without the interpreter lock.
#pragma once

#include <sndfile.h>

namespace sondrel {

class SoundFile {
public:
    SoundFile() = default;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile();

    // Opens path for reading; on failure libsndfile's reason goes to stderr and
    // the result is false.
    bool open(const char* path);
    sf_count_t frames() const { return info_.frames; }
    // libsndfile's frame count for a file that does not say how long it is.
    bool length_unknown() const { return info_.frames == SF_COUNT_MAX; }
    int samplerate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    // Reads up to `frames` frames of interleaved floats; fewer only at the end of
    // the file (or on a read error, which ends it too).
    sf_count_t read(float* buffer, sf_count_t frames);

private:
    SNDFILE* handle_ = nullptr;
    SF_INFO info_{};
};

}  // namespace sondrel
