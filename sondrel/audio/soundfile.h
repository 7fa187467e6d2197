// A sound file opened for reading through libsndfile, closed when the object
// goes out of scope, whichever way the reader leaves.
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
    int samplerate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    // Reads up to `frames` frames of interleaved floats; 0 at the end of the file.
    sf_count_t read(float* buffer, sf_count_t frames);

private:
    SNDFILE* handle_ = nullptr;
    SF_INFO info_{};
};

}  // namespace sondrel
