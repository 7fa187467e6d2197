// A sound file written through libsndfile from rows, one a channel: into a
// temporary file of its own in the target's folder, renamed to the target
// only when it is complete, so a file at the target is always whole. Values
// outside -1..1 are counted where the encoding stores whole numbers (they
// clip there). Plain native code, run without the interpreter lock.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "native/audio/file_formats.h"
#include "native/base/not_copyable.h"

namespace sondrel {

// The temporary name's ending; its start is "." and the target's name.
extern const char kPartialSuffix[];  // ".partial"

// Removes what writers of path left behind when their process was ended
// mid-write: the temporary files named as FileWriter names them. Returns how
// many were removed.
int remove_partials(const std::string& path);

class FileWriter : NotCopyable {
public:
    FileWriter() = default;
    ~FileWriter();  // an unfinished file is removed
    // format: libsndfile's major format and subtype. false with reason() set
    // (and os_error() the errno when the system refused).
    bool open(const std::string& path, int format, int channels, int samplerate);
    // Writes `frames` frames of `type` values from rows[c] (c < channels).
    bool write(const void* const * rows, sf_count_t frames, SampleType type);
    // Closes the file and renames it to the target.
    bool finish();
    const std::string& reason() const { return reason_; }
    int os_error() const { return os_error_; }
    long long clipped() const { return clipped_; }

private:
    template <typename T>
    bool write_as(const T* const * rows, sf_count_t frames);
    bool fail_from_system();
    void discard();

    std::string target_, partial_;
    int fd_ = -1;
    SNDFILE* handle_ = nullptr;
    int channels_ = 0;
    bool counts_clipping_ = false;
    long long clipped_ = 0;
    std::string reason_;
    int os_error_ = 0;
    std::vector<unsigned char> block_;
};

}  // namespace sondrel
