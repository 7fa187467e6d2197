#include "native/host/plugin_instance.h"

#include <algorithm>
#include <cstring>

#include "native/base/pull_position.h"

namespace sondrel {

namespace {

// Events are placed this far into the next block, or on its last frame if shorter.
constexpr std::int32_t kMidiDeltaFrames = 4000;

}  // namespace

PluginInstance::PluginInstance(std::unique_ptr<Processor> processor, std::int32_t told_blocksize,
                               std::shared_ptr<Settings> settings)
    : processor_(std::move(processor)), settings_(std::move(settings)) {
    settings_->told.store(told_blocksize, std::memory_order_relaxed);
    driver_.follow(settings_.get());
}

PluginInstance::~PluginInstance() {
    leave();
    close();
}

void PluginInstance::do_close() {
    // Not while another thread is inside the plug-in: a holder of the lock never
    // waits for anything of ours, so waiting here cannot deadlock.
    std::lock_guard<std::mutex> hold(mutex_);
    processor_->close();
}

void PluginInstance::set_pull_tempo(double bpm, TimeSignature signature) {
    pull_bpm_ = bpm;
    pull_signature_ = signature;
    pull_current_ = false;
}

bool PluginInstance::play(const Tempo& tempo) {
    pull_current_ = false;
    return settings_->transport.set(tempo.map, tempo.signature, tempo.start);
}

void PluginInstance::stop_playing() { processor_->set_time(settings_->transport.stop(settings_->rate())); }

void PluginInstance::ensure_told(std::int32_t frames) {
    const std::int32_t told = told_blocksize();
    if (frames <= told || told >= kMaxToldBlocksize || settings_->own_block()) return;
    frames = std::min(frames, kMaxToldBlocksize);
    processor_->prepare(0.0, frames);
    settings_->told.store(frames, std::memory_order_relaxed);
}

void PluginInstance::set_samplerate(float rate) {
    if (rate > 0.0f) settings_->samplerate.store(rate, std::memory_order_relaxed);
    processor_->prepare(settings_->rate(), 0);
}

void PluginInstance::set_block_size(std::int32_t frames) {
    if (frames > 0) settings_->blocksize.store(std::min(frames, kMaxOwnBlocksize), std::memory_order_relaxed);
    const std::int32_t told = settings_->block();
    settings_->told.store(told, std::memory_order_relaxed);
    processor_->prepare(0.0, told);
}

int send_midi(PluginInstance& instance, std::int32_t channel, std::int32_t pitch, std::int32_t,
              std::int32_t velocity) {
    Processor* p = instance.processor();
    if (!p) return 0;
    // A block size raised since load is told before the note, which may sit that far in.
    const std::int32_t blocksize = instance.settings().own_block() ? instance.told_blocksize()
                                                                   : instance.settings().default_block();
    instance.ensure_told(blocksize);
    TimedEvent note{};
    note.frame = std::max<std::int32_t>(0, std::min(kMidiDeltaFrames, blocksize - 1));
    note.size = 3;
    const std::int32_t status = (channel - 1) | (velocity != 0 ? 0x90 : 0x80);
    note.data[0] = static_cast<unsigned char>(status & 0xFF);
    note.data[1] = static_cast<unsigned char>(pitch & 0xFF);
    note.data[2] = static_cast<unsigned char>(velocity & 0xFF);
    p->queue_event(note);  // no room: the note is dropped, nothing else changes
    return 0;
}

bool pull_process(PluginInstance& instance, const float* input, float* out1, float* out2, std::int32_t frames,
                  std::int32_t enabled, Outputs mode) {
    Processor* p = instance.processor();
    if (frames < 0) frames = 0;
    // The pull chain plays at the device's position, else where its last block ended.
    const long long at = PullPosition::now() >= 0 ? PullPosition::now() : instance.pull_position_;
    instance.pull_position_ = at + frames;
    if (!enabled || !p || !p->drivable()) {
        // Bypass: the block unchanged on both outputs; the plug-in is not called.
        const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
        std::memmove(out1, input, bytes);
        if (out2) std::memmove(out2, input, bytes);
        return true;
    }
    instance.ensure_told(frames);
    Transport& transport = instance.settings_->transport;
    if (instance.pull_current_) {
        transport.locate(at);
    } else {
        transport.set(instance.pull_bpm_, instance.pull_signature_, at);
        instance.pull_current_ = true;
    }
    const std::int32_t piece = std::max<std::int32_t>(instance.told_blocksize(), 1);
    std::int32_t done = 0;
    do {
        const std::int32_t n = std::min(piece, frames - done);
        // The layout is read again between pieces: a plug-in may change it inside one.
        if (!instance.driver_.prepare(p->layout(), std::min(frames, piece))) return false;
        // One plug-in call of at most the told block, the block fed to the first two inputs.
        const float* const inputs[2] = {input + done, input + done};
        float* const outputs[2] = {out1 + done, out2 ? out2 + done : nullptr};
        Piece call;
        call.inputs = inputs;
        call.inputs_given = 2;
        call.input_frames = n;
        call.outputs = outputs;
        call.outputs_given = 2;
        call.frames = n;
        call.mode = mode;
        instance.driver_.run(*p, call);
        done += n;
    } while (done < frames);
    return true;
}

}  // namespace sondrel
