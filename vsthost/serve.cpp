// The host process's side of an isolated plug-in: loads the plug-in with the
// module's loader and host callback, then answers the proxy's calls (see
// sondrel/native/formats/vst2/isolated_proxy.cpp) until the hosting process closes the link
// or goes away. The plug-in's own lines go to the standard output inherited.
#include "serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "native/formats/vst2/isolated_events.h"
#include "native/formats/vst2/isolated_link.h"
#include "native/formats/vst2/vst2_processor.h"
#include "serve_job.h"

namespace sondrel {
namespace {

using isolated::Call;
using isolated::Payload;

class Server {
public:
    bool open();
    void run();

private:
    isolated::Request& request() { return link_.header()->request; }
    isolated::Reply& reply() { return link_.header()->reply; }
    void answer();
    void load();
    void dispatch();
    void process(bool replacing);
    void mirror();

    isolated::Link link_;
    AEffect* effect_ = nullptr;
    ServedJob job_;
    VstSettings& settings_ = job_.settings();  // the instance's, as the last request carried them
    PieceDriver driver_;
    // Event blocks handed over stay valid until the next processing call.
    std::deque<std::vector<unsigned char>> events_;
    std::vector<const float*> inputs_;
    std::vector<float*> outputs_;
};

bool Server::open() {
    // Not passed on to anything a plug-in starts.
    for (int fd : {isolated::kChildSocketFd, isolated::kChildAreaFd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return link_.open(isolated::kChildSocketFd, isolated::kChildAreaFd);
}

void Server::run() {
    isolated::ask_short_slices();
    const pid_t parent = getppid();
    // The area starts zeroed: a request posted before we got here is request 1.
    std::uint32_t seen = 0;
    for (;;) {
        isolated::Header* h = link_.header();
        const isolated::Wait w = link_.wait(h->request_seq, seen, h->child_sleeping, h->child_cpu, h->parent_cpu,
                                            isolated::kSpinQuery, -1, 0, parent);
        if (w != isolated::Wait::Ready) return;
        seen = link_.header()->request_seq.load(std::memory_order_acquire);
        answer();
        h = link_.header();
        link_.post(h->reply_seq, h->parent_sleeping);
    }
}

void Server::answer() {
    reply() = isolated::Reply{};
    reply().protocol = isolated::kProtocol;
    if (!link_.follow(request().area)) return;
    const isolated::Request r = request();
    // A module of another version lays the request out otherwise: nothing in
    // it is taken, and a load is refused with why.
    if (r.protocol != isolated::kProtocol) {
        static const char kOther[] = "the module speaks another protocol than this plug-in host program";
        if (static_cast<Call>(r.call) == Call::Load && link_.reserve(sizeof kOther + 1)) {
            std::memcpy(link_.data(), kOther, sizeof kOther);
            link_.data()[sizeof kOther] = 0;
            reply().size = sizeof kOther + 1;
        }
        reply().area = link_.mapped();
        return;
    }
    settings_.samplerate.store(r.samplerate, std::memory_order_relaxed);
    settings_.blocksize.store(r.blocksize, std::memory_order_relaxed);
    switch (static_cast<Call>(r.call)) {
    case Call::Load: load(); break;
    case Call::Dispatch:
        if (effect_) dispatch();
        break;
    case Call::SetParameter:
        if (effect_ && effect_->setParameter) effect_->setParameter(effect_, r.index, r.opt);
        break;
    case Call::GetParameter:
        if (effect_ && effect_->getParameter) reply().fvalue = effect_->getParameter(effect_, r.index);
        break;
    case Call::Process:
    case Call::ProcessReplacing:
        if (effect_) process(static_cast<Call>(r.call) == Call::ProcessReplacing);
        break;
    case Call::JobBegin: job_.begin(link_, r, reply()); break;
    case Call::JobSpan: job_.span(link_, r, reply()); break;
    case Call::JobEnd: job_.end(link_); break;
    }
    mirror();
    reply().area = link_.mapped();
}

void Server::load() {
    const char* path = reinterpret_cast<const char*>(link_.data());
    const char* error = nullptr;
    std::string detail;
    VstInt32 told = 0;
    effect_ = vst_plugin(path, &error, &told, &detail, &settings_);
    if (!effect_) {
        // The message, then the platform's own reason, each zero-terminated.
        const std::size_t n = std::strlen(error) + 1, m = detail.size() + 1;
        if (link_.reserve(n + m)) {
            std::memcpy(link_.data(), error, n);
            std::memcpy(link_.data() + n, detail.c_str(), m);
            reply().size = n + m;
        }
        return;
    }
    reply().loaded = 1;
    reply().told_blocksize = told;
    job_.loaded(effect_, told);
}

void Server::mirror() {
    if (!effect_) return;
    isolated::EffectFields& f = reply().fields;
    const AEffect& e = *effect_;
    f = {e.numPrograms,
         e.numParams,
         e.numInputs,
         e.numOutputs,
         e.flags,
         e.initialDelay,
         e.uniqueID,
         e.version,
         e.ioRatio,
         e.process != nullptr,
         e.processReplacing != nullptr,
         e.setParameter != nullptr,
         e.getParameter != nullptr};
}

void Server::dispatch() {
    const isolated::Request r = request();
    AEffect* e = effect_;
    unsigned char* data = link_.data();
    void* ptr = nullptr;
    void* chunk = nullptr;
    switch (isolated::payload_of(r.opcode)) {
    case Payload::TextOut:
        std::memset(data, 0, kVstTextSize);
        ptr = data;
        break;
    case Payload::TextIn:
    case Payload::TextInOut:
        // Room for what a plug-in writes back, zeroed past the text.
        std::memset(data + r.size, 0, kVstTextSize - std::min<std::size_t>(r.size, kVstTextSize));
        ptr = data;
        break;
    case Payload::ParamProps:
    case Payload::PinProps: ptr = data; break;
    case Payload::ChunkSet:
        // The chunk is followed by zero bytes the plug-in is not told of (kChunkPadding).
        if (r.size > link_.capacity() || link_.capacity() - r.size < kChunkPadding) return;
        std::memset(data + r.size, 0, kChunkPadding);
        ptr = data;
        break;
    case Payload::Events:
        // What the data does not hold, no plug-in is given.
        if (r.size > link_.capacity()) return;
        events_.emplace_back();
        if (!isolated::read_events(data, static_cast<std::size_t>(r.size), events_.back())) {
            events_.pop_back();
            return;
        }
        ptr = events_.back().data();
        break;
    case Payload::ChunkGet: ptr = &chunk; break;
    case Payload::None:
    case Payload::Refused: break;
    }
    const VstIntPtr result = e->dispatcher(e, r.opcode, r.index, static_cast<VstIntPtr>(r.value), ptr, r.opt);
    reply().result = result;
    switch (isolated::payload_of(r.opcode)) {
    case Payload::ChunkGet: {
        const std::size_t n = result > 0 && chunk ? static_cast<std::size_t>(result) : 0;
        if (n && link_.reserve(n)) {
            std::memcpy(link_.data(), chunk, n);
            reply().size = n;
        } else {
            reply().result = 0;
        }
        break;
    }
    default: break;
    }
    // Closed: the record is gone, nothing more is asked of it.
    if (r.opcode == effClose) {
        effect_ = nullptr;
        job_.closed();
    }
}

void Server::process(bool replacing) {
    const isolated::Request r = request();
    AEffect* e = effect_;
    const std::size_t n = r.frames > 0 ? static_cast<std::size_t>(r.frames) : 0;
    // Counts as sent; a negative one is none.
    const auto count = [](VstInt32 v) { return static_cast<std::size_t>(std::max<VstInt32>(v, 0)); };
    const std::size_t sent_in = count(r.inputs), sent_out = count(r.outputs);
    const std::size_t distinct = count(r.distinct_inputs), table = isolated::table_bytes(sent_in);
    if (distinct > sent_in || table + (distinct + sent_out) * n * sizeof(float) > link_.capacity()) return;
    inputs_.resize(sent_in);
    outputs_.resize(sent_out);
    // The entry the parent called, with its time (the driver makes none here).
    Vst2Processor processor(e, &settings_);
    processor.set_entry(replacing ? Vst2Entry::replacing : Vst2Entry::accumulating);
    if (!driver_.prepare(processor.layout(), r.frames)) return;
    const auto* sources = reinterpret_cast<const VstInt32*>(link_.data());
    float* area = link_.samples(table);
    float* outs = area + distinct * n;
    // A source outside those sent is silence.
    for (std::size_t i = 0; i < sent_in; ++i)
        inputs_[i] = sources[i] >= 0 && static_cast<std::size_t>(sources[i]) < distinct
                         ? area + static_cast<std::size_t>(sources[i]) * n
                         : nullptr;
    for (std::size_t j = 0; j < sent_out; ++j) outputs_[j] = outs + j * n;
    // The area is the plug-in's own copy: it may write over its inputs there.
    Piece piece;
    piece.inputs = inputs_.data();
    piece.inputs_given = sent_in;
    piece.input_frames = r.frames;
    piece.outputs = outputs_.data();
    piece.outputs_given = sent_out;
    piece.frames = r.frames;
    piece.mode = replacing ? Outputs::replace : Outputs::add;
    piece.copy_inputs = false;
    // The time the parent made for this piece, answered as it would answer.
    settings_.time.publish(r.time);
    driver_.run(processor, piece);
    events_.clear();
}

}  // namespace

int serve() {
    Server server;
    if (!server.open()) return 2;
    server.run();
    return 0;
}

}  // namespace sondrel
