/*
 * Converts sample rates through libsoxr, either from rows in memory or straight from a file. Both
 * ways open a stream and give a shared loop a callback that supplies the next block of input; the
 * loop offers what is left of that block, moves its input and output positions by what libsoxr
 * reports, and flushes the stream once the callback returns 0. Rows hold one channel each, with
 * input and output of the same value type.
 */
#include "native/audio/soxr_stream.h"
#include "native/audio/file_reader.h"

#include <soxr.h>

#include <algorithm>
#include <iterator>

#include <cmath>
#include <cstring>
#include <vector>

namespace sondrel {
namespace {

struct Recipe {
    const char* name;
    unsigned long recipe;  // cppcheck-suppress unusedStructMember ; read through find_if's result
};
constexpr Recipe kQualities[] = {
    {"quick", SOXR_QQ}, {"low", SOXR_LQ}, {"mq", SOXR_MQ}, {"hq", SOXR_HQ}, {"vhq", SOXR_VHQ},
};

// Frames read from a file and converted at a time.
constexpr std::size_t kReadFrames = 8192;

}  // namespace

// The name must match exactly, case included. A result of -1 has to be caught before open(), which
// casts the quality to unsigned long.
int soxr_quality(std::string_view name) {
    const auto* found = std::find_if(std::begin(kQualities), std::end(kQualities),
                                     [&](const Recipe& q) { return name == q.name; });
    return found == std::end(kQualities) ? -1 : static_cast<int>(found->recipe);
}

const std::string& soxr_quality_names() {
    // Built once, on the first call, from the same table the lookup uses, so message and lookup
    // agree.
    static const std::string names = [] {
        std::string out;
        for (const Recipe& q : kQualities) out += (out.empty() ? "'" : ", '") + std::string(q.name) + "'";
        return out;
    }();
    return names;
}

long long resampled_frames(long long frames, double from_rate, double to_rate) {
    // For 1000 frames from 44100 to 16000 this is 362.81, rounded to 363; exact halves round away
    // from zero.
    return std::llround(static_cast<double>(frames) * to_rate / from_rate);
}

SoxrStream::~SoxrStream() {
    if (handle_) soxr_delete(handle_);
}

bool SoxrStream::open(double from_rate, double to_rate, int channels, int quality, SampleType type,
                      std::string* error) {
    // The _S types mean split channels, one buffer each. Any type other than float64 is set up as
    // float32, so the rows must hold values of that width.
    const soxr_datatype_t split = type == SampleType::float64 ? SOXR_FLOAT64_S : SOXR_FLOAT32_S;
    const soxr_io_spec_t io = soxr_io_spec(split, split);
    const soxr_quality_spec_t q = soxr_quality_spec(static_cast<unsigned long>(quality), 0);
    soxr_error_t failed = nullptr;
    handle_ = soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &failed, &io, &q, nullptr);
    if (!handle_ || failed) {
        *error = failed ? failed : "libsoxr could not start";
        return false;
    }
    return true;
}

std::size_t SoxrStream::process(const void* const * in, std::size_t frames, std::size_t* used, void* const * out,
                                std::size_t room) {
    std::size_t taken = 0, given = 0;
    // Split channels: soxr takes the arrays of row pointers in place of the buffers.
    soxr_process(handle_, in, in ? frames : 0, &taken, const_cast<void**>(out), room, &given);
    // Both counts matter to the caller: libsoxr may take only part of the input, and may take
    // input without giving output yet.
    if (used) *used = taken;
    return given;
}

namespace {

// Pointers `frames` values further along each row.
void advance(const std::vector<void*>& rows, std::size_t frames, std::size_t bytes, std::vector<void*>& at) {
    // `at` must already have as many entries as rows. The offset is in bytes, and a row holds one
    // value per frame, so channels do not enter into it.
    for (std::size_t c = 0; c < rows.size(); ++c) at[c] = static_cast<unsigned char*>(rows[c]) + frames * bytes;
}

// Feeds a stream from `next` (which fills the input rows and gives their frame
// count, 0 at the end) into out until the input ends and the stream is empty,
// or out is full.
template <typename Next>
long long pump(SoxrStream& stream, int channels, SampleType type, void* const * out, long long out_frames,
               Next next) {
    const std::size_t bytes = sample_bytes(type), count = static_cast<std::size_t>(channels);
    std::vector<void*> out_rows(out, out + count), to(count), from(count);
    std::vector<void*> in_rows;
    std::size_t have = 0, taken = 0;
    long long written = 0;
    bool ended = false;
    while (written < out_frames) {
        // A new block is fetched only when the last is used up, because the callback may refill
        // the same memory. If 5000 of 8192 frames were taken, the next round offers the remaining
        // 3192 from where they start.
        if (!ended && taken == have) {
            have = next(in_rows);
            taken = 0;
            // Once set, the callback is not called again, and have and taken are both 0, so each
            // later round passes null input and only drains the stream.
            ended = have == 0;
        }
        if (!ended) advance(in_rows, taken, bytes, from);
        advance(out_rows, static_cast<std::size_t>(written), bytes, to);
        std::size_t used = 0;
        const std::size_t got = stream.process(ended ? nullptr : from.data(), have - taken, &used, to.data(),
                                               static_cast<std::size_t>(out_frames - written));
        taken += used;
        written += static_cast<long long>(got);
        // No output is normal while input still arrives, since the converter holds frames back;
        // only after the end does it mean that the stream is empty.
        if (ended && got == 0) break;
    }
    return written;
}

}  // namespace

long long soxr_convert(const void* const * in, long long frames, void* const * out, long long out_frames,
                       int channels, double from_rate, double to_rate, int quality, SampleType type,
                       std::string* error) {
    SoxrStream stream;
    if (!stream.open(from_rate, to_rate, channels, quality, type, error)) return -1;
    // Fed a piece at a time: given all at once, libsoxr would first copy it all.
    long long given = 0;
    const std::size_t bytes = sample_bytes(type);
    return pump(stream, channels, type, out, out_frames, [&](std::vector<void*>& rows) -> std::size_t {
        // 20000 frames go in as 8192, 8192 and 3616; the next call gives 0, which pump takes as
        // the end.
        const long long n = std::min<long long>(frames - given, kReadFrames);
        rows.resize(static_cast<std::size_t>(channels));
        for (std::size_t c = 0; c < rows.size(); ++c)  // only read
            rows[c] = const_cast<unsigned char*>(static_cast<const unsigned char*>(in[c])) +
                      static_cast<std::size_t>(given) * bytes;
        given += n;
        return static_cast<std::size_t>(n);
    });
}

long long soxr_convert_file(FileReader& file, int channels, long long frames, void* const * out,
                            long long out_frames, double to_rate, int quality, SampleType type,
                            std::string* error) {
    SoxrStream stream;
    // The source rate comes from the file itself, and reading goes on from wherever the file
    // stands.
    if (!stream.open(file.samplerate(), to_rate, channels, quality, type, error)) return -1;
    const std::size_t bytes = sample_bytes(type), count = static_cast<std::size_t>(channels);
    // One block serves every read, with channel c starting at value c * kReadFrames. Refilling it
    // is sound because pump asks again only after the whole block was taken.
    std::vector<unsigned char> block(count * kReadFrames * bytes);
    long long left = frames;
    return pump(stream, channels, type, out, out_frames, [&](std::vector<void*>& rows) -> std::size_t {
        rows.resize(count);
        for (std::size_t c = 0; c < count; ++c) rows[c] = block.data() + c * kReadFrames * bytes;
        const long long want = std::min<long long>(left, kReadFrames);
        // A short read does not end the conversion: its frames are fed and the file is asked
        // again, until a read gives 0 or the wanted frames are used up.
        const sf_count_t got = want > 0 ? file.read(rows.data(), channels, 0, want, type) : 0;
        left -= got;
        return static_cast<std::size_t>(got);
    });
}

}  // namespace sondrel
