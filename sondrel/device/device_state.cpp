// The device record and its sample formats, and the stream callback that plays
// its two buffers in turn. The callback runs on the audio library's thread: it only copies or
// zero-fills, takes no lock, allocates nothing and never enters Python.
#include <cstring>
#include <new>

#include "device/device_state.h"
#include "module/formats.h"

namespace sondrel {

static_assert(sample_format("float32").v19_code == paFloat32 && sample_format("int16").v19_code == paInt16 &&
                  sample_format("int32").v19_code == paInt32 && sample_format("int8").v19_code == paInt8 &&
                  sample_format("uint8").v19_code == paUInt8 && sample_format("custom").v19_code == paCustomFormat,
              "the format table agrees with PortAudio's numbering");

PaSampleFormat portaudio_format(long code) {
    for (const SampleFormat& f : kSampleFormats)
        if (f.code == code) return f.v19_code;
    return 0;
}

int format_bytes(long code) {
    for (const SampleFormat& f : kSampleFormats)
        if (f.code == code) return static_cast<int>(f.bytes);
    return 0;
}

std::unique_ptr<DeviceState> new_device_state(int samplerate, int channels, int format_code,
                                              int nframes, int outbuff_bytes, int stream_bytes) {
    std::unique_ptr<DeviceState> s(new (std::nothrow) DeviceState);
    if (!s) return nullptr;
    s->samplerate = samplerate;
    s->channels = channels;
    s->format_code = format_code;
    s->pa_format = portaudio_format(format_code);
    s->nframes = nframes;
    s->outbuff_bytes = outbuff_bytes;
    s->stream_bytes = stream_bytes;
    s->OUTBUFF1.reset(new (std::nothrow) unsigned char[outbuff_bytes]());
    s->OUTBUFF2.reset(new (std::nothrow) unsigned char[outbuff_bytes]());
    if (!s->OUTBUFF1 || !s->OUTBUFF2) return nullptr;
    return s;
}

namespace {

// After buffer `played` was copied out: the other buffer is due if it is filled,
// else none is. A tick may fill the other buffer meanwhile, seeing the old
// next_outbuff; the second look (sequentially consistent on both sides) makes
// sure one of the two sets it due, so finished buffers always play in order.
void advance(DeviceState& s, std::atomic<int>& played_flag, std::atomic<int>& other_flag, int other) {
    played_flag.store(0, std::memory_order_release);
    if (other_flag.load(std::memory_order_seq_cst)) {
        s.next_outbuff.store(other, std::memory_order_seq_cst);
        return;
    }
    s.next_outbuff.store(0, std::memory_order_seq_cst);
    if (other_flag.load(std::memory_order_seq_cst)) {
        int none = 0;
        s.next_outbuff.compare_exchange_strong(none, other, std::memory_order_seq_cst);
    }
}

}  // namespace

void hand_over_buffer(DeviceState& s, int which) {
    std::atomic<int>& flag = which == 1 ? s.OUTBUFF1_filled : s.OUTBUFF2_filled;
    flag.store(1, std::memory_order_seq_cst);  // release: the buffer is complete
    int none = 0;
    s.next_outbuff.compare_exchange_strong(none, which, std::memory_order_seq_cst);
}

int stream_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    DeviceState& s = *static_cast<DeviceState*>(user);
    if (output) {
        // Never more than the stream's buffer holds, nor more than a device buffer has.
        const std::size_t frame_bytes = static_cast<std::size_t>(s.stream_bytes / s.nframes);
        const std::size_t out_bytes = frames * frame_bytes;
        const std::size_t copy = out_bytes < static_cast<std::size_t>(s.stream_bytes) ? out_bytes
                                                                                       : s.stream_bytes;
        auto* out = static_cast<unsigned char*>(output);
        const unsigned char* src = nullptr;
        const int next = s.next_outbuff.load(std::memory_order_seq_cst);
        if (next == 1 && s.OUTBUFF1_filled.load(std::memory_order_acquire)) {
            src = s.OUTBUFF1.get();
        } else if (next == 2 && s.OUTBUFF2_filled.load(std::memory_order_acquire)) {
            src = s.OUTBUFF2.get();
        }
        if (src) {
            s.playing.store(1, std::memory_order_relaxed);
            std::memcpy(out, src, copy);
            std::memset(out + copy, 0, out_bytes - copy);
            if (src == s.OUTBUFF1.get())
                advance(s, s.OUTBUFF1_filled, s.OUTBUFF2_filled, 2);
            else
                advance(s, s.OUTBUFF2_filled, s.OUTBUFF1_filled, 1);
        } else {
            if (!s.OUTBUFF1_filled.load(std::memory_order_acquire) &&
                !s.OUTBUFF2_filled.load(std::memory_order_acquire))
                s.next_outbuff.store(1, std::memory_order_seq_cst);
            if (s.sources_attached.load(std::memory_order_relaxed) && s.playing.load(std::memory_order_relaxed))
                s.underruns.fetch_add(1, std::memory_order_relaxed);
            // Silence in the stream's own format (unsigned 8-bit silence is 128).
            std::memset(out, s.pa_format == paUInt8 ? 0x80 : 0, out_bytes);
        }
    }
    return s.keep_running ? paContinue : paComplete;
}

}  // namespace sondrel
