#include "native/audio/parallel_read.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sondrel {
namespace {

// A stretch worth a thread of its own, and the most threads one read takes.
constexpr long long kStretchFrames = 1 << 19;
constexpr unsigned kMostThreads = 8;

long long stretches_for(const FileReader& file, long long frames) {
    const long long cores = std::max(1u, std::min(kMostThreads, std::thread::hardware_concurrency()));
    return file.seeks_exactly() ? std::max(1LL, std::min(cores, frames / kStretchFrames)) : 1;
}

}  // namespace

bool reads_in_parallel(const FileReader& file, long long frames) { return stretches_for(file, frames) > 1; }

long long read_in_parallel(FileReader& file, long long start, long long frames, void* const * rows, int channels,
                           SampleType type) {
    const long long stretches = stretches_for(file, frames);
    if (stretches <= 1) return file.skip(start) ? file.read(rows, channels, 0, frames, type) : 0;
    // Each further reader opens the file anew through the first one's descriptor:
    // the same file even if its path changed meanwhile, with a position of its own.
    const std::string same = "/proc/self/fd/" + std::to_string(file.descriptor());
    const long long each = (frames + stretches - 1) / stretches;
    std::vector<long long> got(static_cast<std::size_t>(stretches), 0);
    std::vector<char> opened(static_cast<std::size_t>(stretches), 1);
    auto read_stretch = [&](FileReader& reader, long long k) {
        const long long from = k * each, count = std::min(each, frames - from);
        if (reader.skip(start + from))
            got[static_cast<std::size_t>(k)] = reader.read(rows, channels, from, count, type);
    };
    auto own_reader = [&](long long k) {
        FileReader reader;
        if (reader.open(same.c_str()))
            read_stretch(reader, k);
        else
            opened[static_cast<std::size_t>(k)] = 0;
    };
    std::vector<std::thread> threads;
    for (long long k = 1; k < stretches; ++k) {
        try {
            threads.emplace_back(own_reader, k);
        } catch (const std::system_error&) {
            own_reader(k);  // no thread to be had: this one reads it
        }
    }
    read_stretch(file, 0);
    for (std::thread& t : threads) t.join();
    // A stretch whose reader could not open the file (no /proc): the first reader reads it after all.
    for (long long k = 1; k < stretches; ++k)
        if (!opened[static_cast<std::size_t>(k)]) read_stretch(file, k);
    long long total = 0;
    for (long long k = 0; k < stretches; ++k) {
        const long long wanted = std::min(each, frames - k * each);
        total += got[static_cast<std::size_t>(k)];
        if (got[static_cast<std::size_t>(k)] < wanted) break;
    }
    return total;
}

}  // namespace sondrel
