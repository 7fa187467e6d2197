// The native record a PaAudioDevice shares with its stream callback, the
// callback itself, and the native halves of the playback engine. Nothing here
// touches Python: the callback runs on the audio library's own thread.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace sondrel {

struct DeviceState {
    int samplerate = 0;
    int channels = 0;
    int format_code = 0;   // the module's sample-format code of the stream and the device buffers
    PaSampleFormat pa_format = 0;  // the same format as PortAudio v19 numbers it
    int nframes = 0;       // frames per device buffer and per callback
    int keep_running = 1;  // the callback asks the stream to continue while set
    int outbuff_bytes = 0; // bytes allocated for each device buffer
    int stream_bytes = 0;  // bytes one buffer of the stream holds: nframes × channels × format size
    std::unique_ptr<unsigned char[]> OUTBUFF1;
    std::unique_ptr<unsigned char[]> OUTBUFF2;
    // The handoff with the callback. Flags are set (release) only after their
    // buffer is complete and read (acquire) before it is copied; see device_state.cpp.
    std::atomic<int> next_outbuff{1};
    std::atomic<int> OUTBUFF1_filled{0};
    std::atomic<int> OUTBUFF2_filled{0};
    // Underruns: callbacks that find no filled buffer while a source is attached,
    // once playback began (the callbacks before the first tick are the stream's start).
    std::atomic<int> sources_attached{0};
    std::atomic<int> playing{0};  // a buffer was played since start, or since the sources were last attached
    std::atomic<long> underruns{0};
};

// The module's sample-format codes are the first PortAudio release's bit
// values (int16 is 2); PortAudio v19 numbers them differently (paInt16 is 8).
// Returns 0 for a code the module does not know.
PaSampleFormat portaudio_format(long code);
// Bytes per sample of a module sample-format code; 0 for a code it does not know.
int format_bytes(long code);

// Allocates a record with both device buffers of outbuff_bytes bytes, zeroed;
// null when memory runs out.
std::unique_ptr<DeviceState> new_device_state(int samplerate, int channels, int format_code,
                                              int nframes, int outbuff_bytes, int stream_bytes);

// PortAudio's callback; user data is the DeviceState.
int stream_callback(const void* input, void* output, unsigned long frames,
                    const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user);

// Called by a tick after it finished a device buffer (1 or 2): marks it filled
// and makes it due when no buffer was due.
void hand_over_buffer(DeviceState& s, int which);

// Mixing buffer: nframes × channels float32 values. Puts count frame values of
// one source, starting at frame `offset` (cut at nframes), into every channel
// of their frames; add 0 copies, otherwise adds.
void mix_block(float* mix, const DeviceState& s, const float* x, std::size_t count, int offset, bool add);
// Silences frames from `offset` to nframes (the rest of a first source's short block).
void mix_silence(float* mix, const DeviceState& s, int offset);

// Normalizes the mix to 1/1.1 of full scale and writes it into device buffer
// `which` (1 or 2) in the stream's sample format; updates reduction.
void finish_device_buffer(DeviceState& s, const float* mix, float& reduction, int which);

}  // namespace sondrel
