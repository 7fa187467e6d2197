/*
 * Opens a sound file by descriptor, then has libsndfile decode it in interleaved blocks that are
 * spread over one row per channel. open() has to succeed before anything is read; after it, skip()
 * can move to a starting frame. read() turns the sample type into a typed read_as(), and
 * read_to_end() calls read() repeatedly while growing its rows. Reads share one scratch block and
 * the file position, so each continues where the last one stopped.
 */
#include "native/audio/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace sondrel {
namespace {

// Frames read from libsndfile at a time: interleaved, then spread over the
// rows; few system calls, and a block that stays in the cache.
constexpr sf_count_t kBlockFrames = 1 << 16;

sf_count_t read_block(SNDFILE* f, float* p, sf_count_t n) { return sf_readf_float(f, p, n); }
sf_count_t read_block(SNDFILE* f, double* p, sf_count_t n) { return sf_readf_double(f, p, n); }
sf_count_t read_block(SNDFILE* f, short* p, sf_count_t n) { return sf_readf_short(f, p, n); }
sf_count_t read_block(SNDFILE* f, int* p, sf_count_t n) { return sf_readf_int(f, p, n); }

// Holds the sum of one frame's channels while mixing. Two int32 samples of 2,000,000,000 add up to
// 4,000,000,000, which overflows an int but fits long long.
template <typename T>
using Wider = std::conditional_t<std::is_floating_point_v<T>, double, long long>;

}  // namespace

// The handle goes first, since libsndfile may still use the descriptor while closing. It was
// opened with SF_FALSE, so sf_close leaves the descriptor for the second step. This also cleans up
// after an open() that failed halfway.
FileReader::~FileReader() {
    if (handle_) sf_close(handle_);
    if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const char* path) {
    // Opened here first, so a missing or forbidden file gets the system's reason.
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        os_error_ = errno;
        reason_ = std::strerror(errno);
        return false;
    }
    // Opening a directory read-only succeeds on POSIX systems, so it is caught here to report
    // EISDIR instead of a format error.
    struct stat about {};
    if (::fstat(fd_, &about) == 0 && S_ISDIR(about.st_mode)) {
        os_error_ = EISDIR;
        reason_ = std::strerror(EISDIR);
        return false;
    }
    info_ = SF_INFO{};
    handle_ = sf_open_fd(fd_, SFM_READ, &info_, SF_FALSE);  // the descriptor stays ours to close
    if (!handle_) {
        // No handle exists after a failed open, and libsndfile keeps that error under the null
        // handle.
        reason_ = sf_strerror(nullptr);
        return false;
    }
    // read_as() divides by the channel count and takes remainders with it, so zero must not get
    // through.
    if (info_.channels < 1) {
        reason_ = "the file has no channels";
        return false;
    }
    return true;
}

bool FileReader::seeks_exactly() const {
    if (!info_.seekable) return false;
    switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return true;
    default: return (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    }
}

bool FileReader::skip(sf_count_t frames) {
    if (frames <= 0) return true;
    // The seek counts from the start of the file, so "past these frames" holds when nothing has
    // been read yet.
    if (info_.seekable) return sf_seek(handle_, frames, SEEK_SET) == frames;
    std::vector<float> dropped(static_cast<std::size_t>(kBlockFrames * info_.channels));
    while (frames > 0) {
        // Without seeking, 100000 frames are dropped as 65536 and then 34464.
        const sf_count_t n = sf_readf_float(handle_, dropped.data(), std::min(frames, kBlockFrames));
        if (n <= 0) return false;
        frames -= n;
    }
    return true;
}

template <typename T>
sf_count_t FileReader::read_as(T* const * rows, int channels, sf_count_t offset, sf_count_t frames) {
    const int have = info_.channels;
    block_.resize(static_cast<std::size_t>(kBlockFrames * have) * sizeof(T));
    T* block = reinterpret_cast<T*>(block_.data());
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t n = read_block(handle_, block, std::min(frames - done, kBlockFrames));
        if (n <= 0) break;
        for (int c = 0; c < channels; ++c) {
            T* to = rows[c] + offset + done;
            if (channels == 1 && have > 1) {
                for (sf_count_t i = 0; i < n; ++i) {
                    Wider<T> sum = 0;
                    for (int k = 0; k < have; ++k) sum += block[i * have + k];
                    // Whole-number means are cut towards zero: 3 and 4 give 3, -3 and -4 give -3.
                    to[i] = static_cast<T>(sum / have);
                }
            } else if (have == 2 && channels == 2) {  // the common case in one pass, vectorised
                T* right = rows[1] + offset + done;
                for (sf_count_t i = 0; i < n; ++i) {
                    to[i] = block[2 * i];
                    right[i] = block[2 * i + 1];
                }
                // Both rows were filled in this pass, so the channel loop ends here.
                break;
            } else {
                // Rows beyond the file's channels start over: a stereo file read into three rows
                // gives channels 0, 1, 0.
                const T* from = block + c % have;
                for (sf_count_t i = 0; i < n; ++i) to[i] = from[i * have];
            }
        }
        done += n;
    }
    return done;
}

// The rows are cast without a check, so each must hold elements of `type`, with room for offset +
// frames of them.
sf_count_t FileReader::read(void* const * rows, int channels, sf_count_t offset, sf_count_t frames,
                            SampleType type) {
    switch (type) {
    case SampleType::float32: return read_as(reinterpret_cast<float* const *>(rows), channels, offset, frames);
    case SampleType::float64: return read_as(reinterpret_cast<double* const *>(rows), channels, offset, frames);
    case SampleType::int16: return read_as(reinterpret_cast<short* const *>(rows), channels, offset, frames);
    case SampleType::int32: return read_as(reinterpret_cast<int* const *>(rows), channels, offset, frames);
    }
    return 0;
}

long long FileReader::read_to_end(std::vector<std::vector<unsigned char>>& rows, long long most, SampleType type) {
    const std::size_t bytes = sample_bytes(type);
    const int count = static_cast<int>(rows.size());
    std::vector<void*> at(rows.size());
    long long done = 0;
    for (;;) {
        // With most = 100000 the rounds ask for 65536, then 34464, then 0, which ends the loop.
        const long long want = most < 0 ? kBlockFrames : std::min<long long>(most - done, kBlockFrames);
        if (want <= 0) break;
        for (std::size_t c = 0; c < rows.size(); ++c) {
            rows[c].resize(static_cast<std::size_t>(done + want) * bytes);
            // Resizing may move a row's storage, so its pointer is taken anew each round.
            at[c] = rows[c].data();
        }
        const sf_count_t got = read(at.data(), count, done, want, type);
        done += got;
        if (got < want) break;
    }
    // Rows were sized for whole blocks. A file of 70000 frames grows them to 131072, the second
    // round gets 4464, and the unused tail is cut off here.
    for (auto& row : rows) row.resize(static_cast<std::size_t>(done) * bytes);
    return done;
}

}  // namespace sondrel
