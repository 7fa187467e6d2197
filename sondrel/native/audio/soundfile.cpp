/*
 * Reads interleaved floats from a sound file through libsndfile; open must succeed before read,
 * which works on its handle and channel count.
 */
#include "native/audio/soundfile.h"

namespace sondrel {

SoundFile::~SoundFile() {
    if (handle_) sf_close(handle_);
}

bool SoundFile::open(const char* path) {
    info_ = SF_INFO{};  // format 0, as reading requires
    handle_ = sf_open(path, SFM_READ, &info_);
    if (!handle_) {
        sf_perror(nullptr);
        return false;
    }
    return true;
}

sf_count_t SoundFile::read(float* buffer, sf_count_t frames) {
    sf_count_t done = 0;
    while (done < frames) {
        // The buffer offset counts floats, hence the frames done times the channels.
        const sf_count_t n = sf_readf_float(handle_, buffer + done * info_.channels, frames - done);
        if (n <= 0) break;
        done += n;
    }
    return done;
}

}  // namespace sondrel
