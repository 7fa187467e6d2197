// The device record and its sample formats, and the stream callback that plays
// its two buffers in turn. The callback runs on the audio library's thread: it only copies or
// zero-fills, takes no lock, allocates nothing and never enters Python.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "native/device/device_state.h"
#include "native/device/device_platform.h"
#include "native/base/sample_formats.h"

namespace sondrel {

static_assert(sample_format("float32").v19_code == paFloat32 && sample_format("int16").v19_code == paInt16 &&
                  sample_format("int32").v19_code == paInt32 && sample_format("int8").v19_code == paInt8 &&
                  sample_format("uint8").v19_code == paUInt8 && sample_format("custom").v19_code == paCustomFormat,
              "the format table agrees with PortAudio's numbering");

namespace {

// The table's entry for a module sample-format code; null for a code it does not know.
const SampleFormat* format_of_code(long code) {
    const SampleFormat* f = std::find_if(std::begin(kSampleFormats), std::end(kSampleFormats),
                                         [code](const SampleFormat& entry) { return entry.code == code; });
    return f == std::end(kSampleFormats) ? nullptr : f;
}

}  // namespace

PaSampleFormat portaudio_format(long code) {
    const SampleFormat* f = format_of_code(code);
    return f ? f->v19_code : 0;
}

int format_bytes(long code) {
    const SampleFormat* f = format_of_code(code);
    return f ? static_cast<int>(f->bytes) : 0;
}

std::unique_ptr<DeviceState> new_device_state(int samplerate, int channels, PaSampleFormat format, int nframes,
                                              int slot_bytes, int stream_bytes) {
    std::unique_ptr<DeviceState> s(new (std::nothrow) DeviceState);
    if (!s || slot_bytes < stream_bytes) return nullptr;
    s->samplerate = samplerate;
    s->channels = channels;
    s->pa_format = format;
    s->nframes = nframes;
    s->stream_bytes = stream_bytes;
    for (auto& slot : s->slots) {
        slot.reset(new (std::nothrow) unsigned char[slot_bytes]());
        if (!slot) return nullptr;
    }
    return s;
}

// Only the tick writes `written` and only the callback writes `played`: each
// side reads its own counter relaxed and the other's with acquire.
int free_slot(const DeviceState& s) {
    const std::uint64_t w = s.written.load(std::memory_order_relaxed);
    const std::uint64_t p = s.played.load(std::memory_order_acquire);  // the callback is done with that slot
    return w - p < 2 ? static_cast<int>(w % 2) : -1;
}

int filled_slots(const DeviceState& s) {
    return static_cast<int>(s.written.load(std::memory_order_relaxed) - s.played.load(std::memory_order_acquire));
}

void hand_over_slot(DeviceState& s) {
    s.written.store(s.written.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// At most this many buffers set aside: a stream whose buffer holds more
// periods than this and two starts with silence for the rest.
constexpr int kMaxStartBuffers = 6;

void set_start_burst(DeviceState& s, int burst) {
    s.start_burst = burst;
    const int room = std::clamp(burst - 2, 0, kMaxStartBuffers);
    const std::size_t bytes = static_cast<std::size_t>(room) * static_cast<std::size_t>(s.stream_bytes);
    s.start_buffers.reset(room ? new (std::nothrow) unsigned char[bytes] : nullptr);
    s.start_room = s.start_buffers ? room : 0;
    s.start_kept = 0;
}

bool keep_for_start(DeviceState& s) {
    const std::uint64_t w = s.written.load(std::memory_order_relaxed);
    if (s.start_kept >= s.start_room || w == s.played.load(std::memory_order_relaxed)) return false;
    const std::size_t bytes = static_cast<std::size_t>(s.stream_bytes);
    std::memcpy(s.start_buffers.get() + static_cast<std::size_t>(s.start_kept) * bytes, s.slots[(w - 1) % 2].get(),
                bytes);
    ++s.start_kept;
    s.written.store(w - 1, std::memory_order_relaxed);  // the stream is stopped: nobody reads the slot
    return true;
}

void arm_start(DeviceState& s) {
    const int silent = filled_slots(s) == 2 ? std::max(0, s.start_burst - 2 - s.start_kept) : 0;
    s.lead_in.store(silent + s.start_kept, std::memory_order_relaxed);
}

void set_sources_attached(DeviceState& s, bool any) {
    if (!any && s.sources_attached.load(std::memory_order_relaxed)) s.playing.store(0, std::memory_order_relaxed);
    s.sources_attached.store(any, std::memory_order_relaxed);
}

int stream_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags flags, void* user) {
    DeviceState& s = *static_cast<DeviceState*>(user);
    const bool sounding = s.sources_attached.load(std::memory_order_relaxed) &&
                          s.playing.load(std::memory_order_relaxed);
    // A gap the audio library saw below this callback: the device ran dry
    // before the last one had returned.
    if ((flags & paOutputUnderflow) && sounding) s.underruns.fetch_add(1, std::memory_order_relaxed);
    if (!output) return paContinue;
    // Never more than the stream's buffer holds, nor more than a device buffer has.
    const std::size_t stream_bytes = static_cast<std::size_t>(s.stream_bytes);
    const std::size_t frame_bytes = stream_bytes / static_cast<std::size_t>(s.nframes);
    const std::size_t out_bytes = frames * frame_bytes;
    const std::size_t copy = out_bytes < stream_bytes ? out_bytes : stream_bytes;
    auto* out = static_cast<unsigned char*>(output);
    const std::uint64_t p = s.played.load(std::memory_order_relaxed);
    const std::uint64_t w = s.written.load(std::memory_order_acquire);  // the tick finished the slots below w
    // A sound starts with both buffers ready (or with the last one a source
    // gave): a stream starts, and catches up after a delay, by asking for its
    // buffers in a burst, and a lone first buffer would be heard, then a gap.
    const bool ready = p < w && (w - p >= 2 || s.playing.load(std::memory_order_relaxed) ||
                                 !s.sources_attached.load(std::memory_order_relaxed));
    const int lead_in = s.lead_in.load(std::memory_order_relaxed);
    if (lead_in > 0) {  // the start's silence, then the buffers set aside, then the slots
        s.lead_in.store(lead_in - 1, std::memory_order_relaxed);
        if (lead_in <= s.start_kept) {
            const std::size_t kept = static_cast<std::size_t>(s.start_kept - lead_in);
            std::memcpy(out, s.start_buffers.get() + kept * stream_bytes, copy);
            std::memset(out + copy, 0, out_bytes - copy);
            s.playing.store(1, std::memory_order_relaxed);
            return paContinue;
        }
    } else if (ready) {
        std::memcpy(out, s.slots[p % 2].get(), copy);
        std::memset(out + copy, 0, out_bytes - copy);
        s.played.store(p + 1, std::memory_order_release);
        s.playing.store(1, std::memory_order_relaxed);
        if (s.freed) s.freed->signal();
        return paContinue;
    } else if (sounding) {
        s.underruns.fetch_add(1, std::memory_order_relaxed);
    }
    // Silence in the stream's own format (unsigned 8-bit silence is 128).
    std::memset(out, s.pa_format == paUInt8 ? 0x80 : 0, out_bytes);
    return paContinue;
}

}  // namespace sondrel
