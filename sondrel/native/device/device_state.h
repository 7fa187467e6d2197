// The native record a PaAudioDevice shares with its stream callback, the
// callback itself, and the native halves of the playback engine. Nothing here
// touches Python: the callback runs on the audio library's own thread.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sondrel {

class Wakeup;

struct DeviceState {
    int samplerate = 0;
    int channels = 0;
    PaSampleFormat pa_format = 0;  // the stream's sample format, as PortAudio v19 numbers it
    int nframes = 0;               // frames per device buffer and per callback
    int stream_bytes = 0;          // bytes one buffer of the stream holds: nframes × channels × format size
    // The handoff with the callback, a ring of two buffers with one writer (the
    // tick) and one reader (the callback): the tick fills slots[written % 2]
    // while written − played < 2 and then counts it written (release); the
    // callback plays slots[played % 2] while played < written (acquire) and
    // then counts it played (release), which frees the slot for the tick.
    std::unique_ptr<unsigned char[]> slots[2];
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> played{0};
    // Frames of output the ticks have finished since the record was made: the
    // device's position, which the plug-ins it pulls play their transport at.
    long long made = 0;
    Wakeup* freed = nullptr;  // signalled after each slot played; the device owns it
    // Underruns: callbacks that find no filled buffer, and underflows the audio
    // library reports, while a source is attached, once playback began (the
    // callbacks before the first tick are the stream's start).
    std::atomic<int> sources_attached{0};
    std::atomic<int> playing{0};  // a buffer was played since start, or since the sources were last attached
    std::atomic<long> underruns{0};
    // A stream starts by asking for its whole buffer at once, start_burst
    // callbacks back to back (1 until the stream is opened). Before it starts,
    // the first buffers the sources give are set aside in start_buffers (room
    // for start_room of stream_bytes each) and the two slots filled after
    // them: the burst plays those in order. Should fewer be set aside than the
    // burst holds beyond two, silence comes first, so no gap follows the slots.
    int start_burst = 1;
    int start_room = 0;
    int start_kept = 0;  // buffers set aside for this start
    std::unique_ptr<unsigned char[]> start_buffers;
    std::atomic<int> lead_in{0};  // callbacks before the slots, set before the stream starts, counted down by it
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handoff counters take no lock");

// The module's sample-format codes are the first PortAudio release's bit
// values (int16 is 2); PortAudio v19 numbers them differently (paInt16 is 8).
// Returns 0 for a code the module does not know.
PaSampleFormat portaudio_format(long code);
// Bytes per sample of a module sample-format code; 0 for a code it does not know.
int format_bytes(long code);

// Allocates a record with both device buffers of slot_bytes bytes (at least
// stream_bytes), zeroed; null when memory runs out.
std::unique_ptr<DeviceState> new_device_state(int samplerate, int channels, PaSampleFormat format, int nframes,
                                              int slot_bytes, int stream_bytes);

// PortAudio's callback; user data is the DeviceState.
int stream_callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                    PaStreamCallbackFlags flags, void* user);

// The slot a tick may fill next (0 or 1), or -1 while both hold buffers not yet played.
int free_slot(const DeviceState& s);
// Buffers finished and not yet played: 0, 1 or 2.
int filled_slots(const DeviceState& s);
// Called by a tick after it finished the free slot: it is due after the ones before it.
void hand_over_slot(DeviceState& s);
// Sets the burst of callbacks the opened stream starts with, and makes room
// for the buffers set aside to play in it beyond the two slots (none when
// memory runs out: the burst then begins with silence).
void set_start_burst(DeviceState& s, int burst);
// Sets the buffer a tick just finished aside for the start, freeing its slot;
// false when there is no room or no such buffer.
bool keep_for_start(DeviceState& s);
// Before the stream starts: the callbacks it gives to what was set aside
// and, with both slots filled, to the silence before.
void arm_start(DeviceState& s);
// Whether any source is attached; when the last one is gone, playing starts
// over (for the underrun count) with the next one attached.
void set_sources_attached(DeviceState& s, bool any);

// Mixing buffer: nframes × channels float32 values. Puts count frame values of
// one source, starting at frame `offset` (cut at nframes), into every channel
// of their frames; add 0 copies, otherwise adds.
void mix_block(float* mix, const DeviceState& s, const float* x, std::size_t count, int offset, bool add);
// Silences frames from `offset` to nframes (the rest of a first source's short block).
void mix_silence(float* mix, const DeviceState& s, int offset);

// Writes the mix times reduction into slot `slot` (0 or 1) in the stream's
// sample format; a mix whose peak times 1.1 would pass full scale first
// lowers reduction so that its peak lands at 1/1.1 of full scale.
void finish_device_buffer(DeviceState& s, const float* mix, float& reduction, int slot);

}  // namespace sondrel
