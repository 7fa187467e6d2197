#include "native/audio/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace sondrel {

const char kPartialSuffix[] = ".partial";

namespace {

// mkstemps fills this many characters in the temporary name.
constexpr char kUnique[] = "XXXXXX";
constexpr std::size_t kUniqueLength = sizeof kUnique - 1;

// The folder of path ("" for the current one, else ending in '/') and its name.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// "." + name + "." : what every temporary name for a target called name starts with.
std::string partial_start(const std::string& name) { return "." + name + "."; }

// Frames gathered from the rows and handed to libsndfile at a time: few
// system calls, and a block that stays in the cache.
constexpr sf_count_t kBlockFrames = 1 << 16;

sf_count_t write_block(SNDFILE* f, const float* p, sf_count_t n) { return sf_writef_float(f, p, n); }
sf_count_t write_block(SNDFILE* f, const double* p, sf_count_t n) { return sf_writef_double(f, p, n); }
sf_count_t write_block(SNDFILE* f, const short* p, sf_count_t n) { return sf_writef_short(f, p, n); }
sf_count_t write_block(SNDFILE* f, const int* p, sf_count_t n) { return sf_writef_int(f, p, n); }

// The process's umask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    unsigned mask = 022;
    if (status) {
        char line[128];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
        std::fclose(status);
    }
    return static_cast<mode_t>(mask);
}

}  // namespace

int remove_partials(const std::string& path) {
    const auto [folder, base] = split_path(path);
    const std::string start = partial_start(base);
    const std::size_t length = start.size() + kUniqueLength + std::strlen(kPartialSuffix);
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    // cppcheck-suppress readdirCalled ; a stream of its own is safe on any thread (readdir_r is deprecated)
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == length && name.compare(0, start.size(), start) == 0 &&
            name.compare(length - std::strlen(kPartialSuffix), std::string::npos, kPartialSuffix) == 0 &&
            ::unlink((folder + name).c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

FileWriter::~FileWriter() { discard(); }

void FileWriter::discard() {
    if (handle_) sf_close(handle_);
    handle_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!partial_.empty()) ::unlink(partial_.c_str());
    partial_.clear();
}

bool FileWriter::fail_from_system() {
    os_error_ = errno;
    reason_ = std::strerror(errno);
    discard();
    return false;
}

bool FileWriter::open(const std::string& path, int format, int channels, int samplerate) {
    target_ = path;
    const auto [folder, base] = split_path(path);
    std::string name = folder + partial_start(base) + kUnique + kPartialSuffix;
    fd_ = ::mkstemps(name.data(), static_cast<int>(std::strlen(kPartialSuffix)));
    if (fd_ < 0) return fail_from_system();
    partial_ = name;
    // mkstemps makes it for its owner alone; the finished file is made as open() would.
    if (::fchmod(fd_, 0666 & ~current_umask()) != 0) return fail_from_system();
    SF_INFO info{};
    info.samplerate = samplerate;
    info.channels = channels;
    info.format = format;
    if (!sf_format_check(&info)) {
        reason_ = "the format does not take this encoding, rate or channel count";
        discard();
        return false;
    }
    handle_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!handle_) {
        reason_ = sf_strerror(nullptr);
        discard();
        return false;
    }
    channels_ = channels;
    counts_clipping_ = subtype_clips(format & SF_FORMAT_SUBMASK);
    // Whole-number encodings hold values past full scale at full scale, not wrapped round.
    if (counts_clipping_) sf_command(handle_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

// Values outside -1..1, which an encoding of whole numbers clips.
template <typename T>
long long outside_full_scale(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<long long>(v > T(1)) + static_cast<long long>(v < T(-1));
    else
        return 0;
}

template <typename T>
bool FileWriter::write_as(const T* const * rows, sf_count_t frames) {
    block_.resize(static_cast<std::size_t>(kBlockFrames * channels_) * sizeof(T));
    T* block = reinterpret_cast<T*>(block_.data());
    const bool count = counts_clipping_;
    for (sf_count_t done = 0; done < frames;) {
        const sf_count_t n = std::min(frames - done, kBlockFrames);
        long long over = 0;
        if (channels_ == 2) {  // the common case in one pass, which the compiler vectorises
            const T* left = rows[0] + done;
            const T* right = rows[1] + done;
            for (sf_count_t i = 0; i < n; ++i) {
                block[2 * i] = left[i];
                block[2 * i + 1] = right[i];
            }
            if (count)
                for (sf_count_t i = 0; i < n; ++i)
                    over += outside_full_scale(left[i]) + outside_full_scale(right[i]);
        } else {
            for (int c = 0; c < channels_; ++c) {
                const T* from = rows[c] + done;
                T* to = block + c;
                for (sf_count_t i = 0; i < n; ++i) to[i * channels_] = from[i];
                if (count)
                    for (sf_count_t i = 0; i < n; ++i) over += outside_full_scale(from[i]);
            }
        }
        clipped_ += over;
        errno = 0;
        if (write_block(handle_, block, n) != n) {
            if (errno != 0) return fail_from_system();
            reason_ = sf_strerror(handle_);
            discard();
            return false;
        }
        done += n;
    }
    return true;
}

bool FileWriter::write(const void* const * rows, sf_count_t frames, SampleType type) {
    switch (type) {
    case SampleType::float32: return write_as(reinterpret_cast<const float* const *>(rows), frames);
    case SampleType::float64: return write_as(reinterpret_cast<const double* const *>(rows), frames);
    case SampleType::int16: return write_as(reinterpret_cast<const short* const *>(rows), frames);
    case SampleType::int32: return write_as(reinterpret_cast<const int* const *>(rows), frames);
    }
    return false;
}

bool FileWriter::finish() {
    errno = 0;
    // Closing writes what libsndfile still holds and the header's final sizes.
    const int closed = sf_close(handle_);
    handle_ = nullptr;
    if (closed != 0) {
        if (errno != 0) return fail_from_system();
        reason_ = sf_error_number(closed);
        discard();
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail_from_system();
    if (::rename(partial_.c_str(), target_.c_str()) != 0) return fail_from_system();
    partial_.clear();
    return true;
}

}  // namespace sondrel
