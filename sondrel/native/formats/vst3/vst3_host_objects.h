// The objects a VST3 host hands its plug-in: the application context, the
// component handler, messages and their attribute lists, state streams, and
// the parameter changes and event lists of process(). Never touches Python.
//
// Objects the host owns (everything but messages and attribute lists, which a
// plug-in asks the host application for and releases) count references only
// for the plug-in's sake: their owner ends them.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vst3/vst3.h"

namespace sondrel {

// UTF-16 of the interface's strings, to UTF-8 and back (a zero ends the input).
std::string utf8_of(const vst3::char16* text, std::size_t most);
std::u16string utf16_of(const std::string& text);

// The application context every plug-in is initialized with, one for the
// process, never destroyed (plug-ins may hold it to the end).
vst3::IHostApplication* host_application();

// A stream over bytes in memory: written by getState, read by setState.
class MemoryStream : public vst3::IBStream {
public:
    MemoryStream() = default;
    MemoryStream(const unsigned char* data, std::size_t size) : data_(data, data + size) {}
    const std::vector<unsigned char>& data() const { return data_; }

    vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::tresult read(void* buffer, vst3::int32 bytes, vst3::int32* bytes_read) override;
    vst3::tresult write(void* buffer, vst3::int32 bytes, vst3::int32* bytes_written) override;
    vst3::tresult seek(vst3::int64 pos, vst3::int32 mode, vst3::int64* result) override;
    vst3::tresult tell(vst3::int64* pos) override;

private:
    std::vector<unsigned char> data_;
    std::size_t pos_ = 0;
};

// One parameter's points in a piece, room for a fixed number made beforehand.
class ParamQueue : public vst3::IParamValueQueue {
public:
    static constexpr vst3::int32 kPoints = 32;

    void start(vst3::ParamID id) { id_ = id, count_ = 0; }
    // The last point's value; false when it has none.
    bool last(double* value) const;

    vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::ParamID getParameterId() override { return id_; }
    vst3::int32 getPointCount() override { return count_; }
    vst3::tresult getPoint(vst3::int32 index, vst3::int32& sample_offset, vst3::ParamValue& value) override;
    vst3::tresult addPoint(vst3::int32 sample_offset, vst3::ParamValue value, vst3::int32& index) override;

private:
    struct Point {
        vst3::int32 offset;
        double value;
    };
    vst3::ParamID id_ = 0;
    vst3::int32 count_ = 0;
    Point points_[kPoints] = {};
};

// A piece's changes, a queue for each parameter at most, all made beforehand:
// filling and reading it never allocates.
class ParamChanges : public vst3::IParameterChanges {
public:
    // Room for this many parameters (between pieces; throws std::bad_alloc).
    void reserve(std::size_t params) { queues_.resize(params); }
    void clear() { used_ = 0; }
    // One point, from the host's side; false when there is no room.
    bool add(vst3::ParamID id, vst3::int32 offset, double value);
    ParamQueue* queue(vst3::int32 index) { return &queues_[static_cast<std::size_t>(index)]; }

    vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::int32 getParameterCount() override { return used_; }
    vst3::IParamValueQueue* getParameterData(vst3::int32 index) override;
    vst3::IParamValueQueue* addParameterData(const vst3::ParamID& id, vst3::int32& index) override;

private:
    std::vector<ParamQueue> queues_;
    vst3::int32 used_ = 0;
};

// A piece's events, room for a fixed number made beforehand. The room is
// reserved, not filled: an instance that is handed few events keeps only the
// pages they are written to (50 instances would otherwise hold 10 MiB).
class EventList : public vst3::IEventList {
public:
    static constexpr vst3::int32 kEvents = 2048;

    EventList() { events_.reserve(kEvents); }
    void clear() { events_.clear(); }

    vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::int32 getEventCount() override { return static_cast<vst3::int32>(events_.size()); }
    vst3::tresult getEvent(vst3::int32 index, vst3::Event& e) override;
    vst3::tresult addEvent(vst3::Event& e) override;

private:
    std::vector<vst3::Event> events_;  // never beyond the room reserved
};

// The parameters' normalised values as the host shows them, and which of them
// the processor or the controller has yet to be told. The controller's edits
// may come from a plug-in thread: values are atomics, the list of changes for
// the processor has a lock of its own, which the audio thread only tries.
class ParamBoard {
public:
    // Between pieces; throws std::bad_alloc.
    void reset(const std::vector<vst3::ParamID>& ids);
    std::int32_t count() const { return static_cast<std::int32_t>(ids_.size()); }
    vst3::ParamID id(std::int32_t index) const { return ids_[static_cast<std::size_t>(index)]; }
    std::int32_t index_of(vst3::ParamID id) const;
    double value(std::int32_t index) const { return values_[static_cast<std::size_t>(index)].load(); }
    // A value the host or the controller set: the processor is told at the next piece.
    void set(std::int32_t index, double value);
    // A value as it stands, told to nobody (read back from the controller).
    void show(std::int32_t index, double value) { values_[static_cast<std::size_t>(index)].store(value); }
    // A value the processor changed: the controller is told between pieces.
    void from_processor(std::int32_t index, double value);
    // The audio thread: the values the processor has yet to be told, as points
    // at offset 0; kept as yet to be told when keep.
    void take_for_processor(ParamChanges& into, bool keep = false);
    // Between pieces: calls tell(index, value) for each the controller has yet to be told.
    template <typename Tell>
    void take_for_controller(Tell tell) {
        for (std::int32_t index : for_controller_.list) tell(index, value(index));
        for_controller_.clear();
    }

private:
    // Indices at most once each, room made beforehand.
    struct Pending {
        std::vector<std::int32_t> list;
        std::vector<char> member;
        void add(std::int32_t index);
        void clear();
    };
    std::vector<vst3::ParamID> ids_;
    std::unordered_map<vst3::ParamID, std::int32_t> index_;
    std::unique_ptr<std::atomic<double>[]> values_;
    std::mutex mutex_;  // for_processor_'s: a controller's edits come from any thread
    Pending for_processor_;
    // Filled by process() and taken between pieces, calls that never overlap:
    // no lock, which the processor's reports (a meter's, every piece) would take each time.
    Pending for_controller_;
};

// The handler a controller reports its edits and restarts to.
class ComponentHandler : public vst3::IComponentHandler {
public:
    explicit ComponentHandler(ParamBoard& board) : board_(board) {}
    // The restart flags asked for since the last take.
    vst3::int32 take_restarts() { return restarts_.exchange(0); }

    vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::tresult beginEdit(vst3::ParamID) override { return vst3::kResultOk; }
    vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue normalized) override;
    vst3::tresult endEdit(vst3::ParamID) override { return vst3::kResultOk; }
    vst3::tresult restartComponent(vst3::int32 flags) override;

private:
    ParamBoard& board_;
    std::atomic<vst3::int32> restarts_{0};
};

}  // namespace sondrel
