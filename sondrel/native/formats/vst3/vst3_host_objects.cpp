/*
 * Implements what a VST3 plug-in calls back into, and the containers that carry data through a
 * piece. An edit arrives at ComponentHandler::performEdit, is stored and listed by ParamBoard, and
 * leaves through take_for_processor as points in a ParamChanges; values the processor reports go
 * the other way, through from_processor. Messages and attribute lists delete themselves at their
 * last release, while the other objects answer a constant count. Containers used during a piece
 * refuse input once their room is full, so it must be reserved beforehand.
 */
#include "native/formats/vst3/vst3_host_objects.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace sondrel {
namespace {

using namespace vst3;

// Answers for the interfaces an object is, adding a reference as the caller expects.
template <typename Self>
tresult answer(Self* self, const TUID iid, void** obj, const Uid& own) {
    // The base interface's id is answered with the same pointer as the object's own id.
    if (same_uid(iid, own) || same_uid(iid, kFUnknownIid)) {
        self->addRef();
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    // The out pointer is nulled first, so a caller that ignores the result holds no stale pointer.
    return kNoInterface;
}

// Objects a plug-in asks the host for and releases itself.
class Counted {
protected:
    uint32 add() { return ++count_; }
    // The concrete class is passed in because Counted has no virtual destructor to delete through.
    template <typename Self>
    uint32 drop(Self* self) {
        // Kept in a local because count_ is gone once the object has deleted itself.
        uint32 left = --count_;
        if (left == 0) delete self;
        return left;
    }

private:
    // Starts at one, the reference of whoever made the object, so createInstance hands it out
    // without addRef.
    std::atomic<uint32> count_{1};
};

// Holds one value for each id. Setting an id again replaces the old value even when its kind
// differs, and reading it as another kind fails as if it were absent.
class AttributeList final : public IAttributeList, Counted {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        return answer(this, iid, obj, kIAttributeListIid);
    }
    uint32 addRef() override { return add(); }
    uint32 release() override { return drop(this); }

    tresult setInt(AttrID id, int64 value) override { return put(id, Value{Kind::kInt, value, 0.0, {}}); }
    tresult getInt(AttrID id, int64& value) override {
        const Value* held = find(id, Kind::kInt);
        if (!held) return kResultFalse;
        value = held->integer;
        return kResultOk;
    }
    tresult setFloat(AttrID id, double value) override { return put(id, Value{Kind::kFloat, 0, value, {}}); }
    tresult getFloat(AttrID id, double& value) override {
        const Value* held = find(id, Kind::kFloat);
        if (!held) return kResultFalse;
        value = held->real;
        return kResultOk;
    }
    tresult setString(AttrID id, const TChar* text) override {
        if (!text) return kInvalidArgument;
        std::size_t length = std::char_traits<char16>::length(text);
        Value value{Kind::kString, 0, 0.0, {}};
        // Kept with its zero, as getString hands it back.
        value.bytes.resize((length + 1) * sizeof(char16));
        std::memcpy(value.bytes.data(), text, value.bytes.size());
        return put(id, std::move(value));
    }
    tresult getString(AttrID id, TChar* text, uint32 size_in_bytes) override {
        const Value* held = find(id, Kind::kString);
        // Less than one unit of room could not hold even the closing zero.
        if (!held || !text || size_in_bytes < sizeof(char16)) return kResultFalse;
        // Only whole units are copied. With 7 bytes of room, 7 / 2 * 2 = 6 bytes are used, so a
        // five-letter text arrives as two letters and a zero.
        std::size_t bytes = std::min<std::size_t>(held->bytes.size(),
                                                  size_in_bytes / sizeof(char16) * sizeof(char16));
        std::memcpy(text, held->bytes.data(), bytes);
        // Ends a text that was cut short; on one that fitted, this rewrites the zero it already
        // had.
        text[bytes / sizeof(char16) - 1] = 0;
        return kResultOk;
    }
    tresult setBinary(AttrID id, const void* data, uint32 size_in_bytes) override {
        Value value{Kind::kBinary, 0, 0.0, {}};
        const unsigned char* from = static_cast<const unsigned char*>(data);
        // Null data is accepted when the size is zero, which stores an empty value.
        if (size_in_bytes && !from) return kInvalidArgument;
        value.bytes.assign(from, from + size_in_bytes);
        return put(id, std::move(value));
    }
    tresult getBinary(AttrID id, const void*& data, uint32& size_in_bytes) override {
        const Value* held = find(id, Kind::kBinary);
        if (!held) return kResultFalse;
        // Points into the stored value without a copy: it holds until this id is set again or the
        // list is deleted.
        data = held->bytes.data();
        size_in_bytes = static_cast<uint32>(held->bytes.size());
        return kResultOk;
    }

private:
    enum class Kind { kInt, kFloat, kString, kBinary };
    struct Value {
        // cppcheck-suppress unusedStructMember ; read in find(), which it does not follow
        Kind kind;
        int64 integer;
        double real;
        std::vector<unsigned char> bytes;
    };

    // The id is copied into the map's key, so the caller's text need not outlive the call.
    tresult put(AttrID id, Value value) {
        if (!id) return kInvalidArgument;
        try {
            values_[id] = std::move(value);
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;
        }
        return kResultOk;
    }
    const Value* find(AttrID id, Kind kind) const {
        if (!id) return nullptr;
        auto found = values_.find(id);
        return found != values_.end() && found->second.kind == kind ? &found->second : nullptr;
    }

    std::map<std::string, Value> values_;
};

class Message final : public IMessage, Counted {
public:
    // The list's first reference belongs to the message and is given back in the destructor. A
    // plug-in that added its own reference keeps the list alive beyond the message.
    Message() : attributes_(new AttributeList) {}
    ~Message() { attributes_->release(); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    tresult queryInterface(const TUID iid, void** obj) override { return answer(this, iid, obj, kIMessageIid); }
    uint32 addRef() override { return add(); }
    uint32 release() override { return drop(this); }
    // The pointer is into id_, so the next setMessageID may invalidate it.
    FIDString getMessageID() override { return id_.c_str(); }
    void setMessageID(FIDString id) override {
        try {
            id_ = id ? id : "";
        } catch (const std::bad_alloc&) {
            // Without memory for the new id the message has an empty one, not the previous one.
            id_.clear();
        }
    }
    // No reference is added here, so a caller must not release the list unless it called addRef
    // itself.
    IAttributeList* getAttributes() override { return attributes_; }

private:
    std::string id_;
    AttributeList* attributes_;
};

class HostApplication : public IHostApplication {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        return answer(this, iid, obj, kIHostApplicationIid);
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult getName(String128 name) override {
        static const char16 kName[] = u"sondrel";
        // The size includes the closing zero: 8 units, 16 bytes, well within the 128 units of a
        // String128.
        std::memcpy(name, kName, sizeof kName);
        return kResultOk;
    }
    // Messages and attribute lists: their interface ids name the class too.
    tresult createInstance(TUID cid, TUID iid, void** obj) override {
        *obj = nullptr;
        FUnknown* made = nullptr;
        // Class and interface id must name the same interface; any other pair is refused with a
        // null result.
        if (same_uid(cid, kIMessageIid) && same_uid(iid, kIMessageIid)) {
            made = new (std::nothrow) Message;
        } else if (same_uid(cid, kIAttributeListIid) && same_uid(iid, kIAttributeListIid)) {
            made = new (std::nothrow) AttributeList;
        } else {
            return kNoInterface;
        }
        if (!made) return kOutOfMemory;
        *obj = made;
        return kResultOk;
    }
};

// Writes one to four bytes by the size of the code point. U+20AC takes the three-byte branch: E2,
// then 82, then AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Reads at most the given number of units, so a fixed-size field that is full and has no closing
// zero is still read within its bounds.
std::string utf8_of(const char16* text, std::size_t most) {
    std::string out;
    for (std::size_t i = 0; i < most && text[i]; ++i) {
        char32_t c = text[i];
        // The bound is checked before the second unit is read, so a high half in the last place
        // counts as a lone one.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < most && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            // Steps over the low half, which would otherwise be read again as a lone one.
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone half of a pair
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes the lead announces; -1 marks a continuation byte found
        // where a lead should be.
        int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        // The mask drops the length bits of the lead: for E2, extra is 2 and 0xE2 & 0x1F leaves 2.
        char32_t c = extra < 0 ? 0xFFFD : lead & (0x7F >> extra);
        std::size_t next = i + 1;
        for (int k = 0; k < extra; ++k, ++next) {
            if (next >= text.size() || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
        }
        // After a broken sequence this is the byte that did not fit, which is then read as a lead
        // of its own: E2 41 becomes U+FFFD and "A".
        i = next;
        if (c >= 0x10000) {
            // The reverse of the joining in utf8_of: 0x1F600 less 0x10000 is 0xF600, which splits
            // into D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

IHostApplication* host_application() {
    static HostApplication* const application = new HostApplication;
    return application;
}

// ---------------------------------------------------------------------------

tresult MemoryStream::queryInterface(const TUID iid, void** obj) { return answer(this, iid, obj, kIBStreamIid); }

// A read near the end is short, not an error: the result is still kResultOk, and bytes_read tells
// how much came, 0 at the end.
tresult MemoryStream::read(void* buffer, int32 bytes, int32* bytes_read) {
    if (bytes < 0 || (bytes && !buffer)) return kInvalidArgument;
    // A seek may have left pos_ beyond the end; the inner min then makes the remainder 0 instead
    // of letting the unsigned subtraction wrap.
    std::size_t count = std::min(static_cast<std::size_t>(bytes), data_.size() - std::min(pos_, data_.size()));
    if (count) std::memcpy(buffer, data_.data() + pos_, count);
    pos_ += count;
    if (bytes_read) *bytes_read = static_cast<int32>(count);
    return kResultOk;
}

// Overwrites from the position on and grows the data as needed. After a seek past the end the gap
// is filled with zeros: 2 bytes written at 10 into 4 bytes of data give 12, with 4 to 9 zero.
tresult MemoryStream::write(void* buffer, int32 bytes, int32* bytes_written) {
    if (bytes < 0 || (bytes && !buffer)) return kInvalidArgument;
    std::size_t count = static_cast<std::size_t>(bytes);
    try {
        if (data_.size() < pos_ + count) data_.resize(pos_ + count);
    } catch (const std::bad_alloc&) {
        // The failed resize changed neither the data nor the position.
        if (bytes_written) *bytes_written = 0;
        return kOutOfMemory;
    }
    if (count) std::memcpy(data_.data() + pos_, buffer, count);
    pos_ += count;
    if (bytes_written) *bytes_written = bytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    // An unknown mode becomes -1, so the test below rejects it together with targets before the
    // start.
    int64 base = mode == kIBSeekSet   ? 0
                 : mode == kIBSeekCur ? static_cast<int64>(pos_)
                 : mode == kIBSeekEnd ? static_cast<int64>(data_.size())
                                      : -1;
    if (base < 0 || base + pos < 0) return kInvalidArgument;
    pos_ = static_cast<std::size_t>(base + pos);
    if (result) *result = base + pos;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (!pos) return kInvalidArgument;
    *pos = static_cast<int64>(pos_);
    return kResultOk;
}

// ---------------------------------------------------------------------------

tresult ParamQueue::queryInterface(const TUID iid, void** obj) {
    return answer(this, iid, obj, kIParamValueQueueIid);
}

// Points are kept sorted by offset, so the last in the array is also the latest in the piece.
bool ParamQueue::last(double* value) const {
    if (count_ == 0) return false;
    *value = points_[count_ - 1].value;
    return true;
}

tresult ParamQueue::getPoint(int32 index, int32& sample_offset, ParamValue& value) {
    if (index < 0 || index >= count_) return kInvalidArgument;
    sample_offset = points_[index].offset;
    value = points_[index].value;
    return kResultOk;
}

// Points in order of their offsets; one at an offset already held replaces it.
tresult ParamQueue::addPoint(int32 sample_offset, ParamValue value, int32& index) {
    // Searches from the back, so points that come in order are placed at once. With offsets 0, 64
    // and 128 held, 32 goes to index 1 and moves two points up.
    int32 at = count_;
    while (at > 0 && points_[at - 1].offset > sample_offset) --at;
    if (at > 0 && points_[at - 1].offset == sample_offset) {
        points_[at - 1].value = value;
        index = at - 1;
        return kResultOk;
    }
    // Tested only after the replacement above, so a full queue still takes a new value for an
    // offset it holds.
    if (count_ == kPoints) return kResultFalse;
    // Runs from the back so that each point is copied before its place is overwritten.
    for (int32 k = count_; k > at; --k) points_[k] = points_[k - 1];
    points_[at] = Point{sample_offset, value};
    ++count_;
    index = at;
    return kResultOk;
}

tresult ParamChanges::queryInterface(const TUID iid, void** obj) {
    return answer(this, iid, obj, kIParameterChangesIid);
}

IParamValueQueue* ParamChanges::getParameterData(int32 index) {
    return index >= 0 && index < used_ ? queue(index) : nullptr;
}

// Returns the parameter's queue if the piece already has one, so no id gets two; otherwise it
// takes the next unused queue.
IParamValueQueue* ParamChanges::addParameterData(const ParamID& id, int32& index) {
    for (int32 i = 0; i < used_; ++i) {
        if (queue(i)->getParameterId() == id) {
            index = i;
            return queue(i);
        }
    }
    // The queues are never grown here: a piece that needs more than reserve made gets null.
    if (static_cast<std::size_t>(used_) == queues_.size()) return nullptr;
    index = used_++;
    // Empties what an earlier piece left, since clear only resets the number of queues in use.
    queue(index)->start(id);
    return queue(index);
}

bool ParamChanges::add(ParamID id, int32 offset, double value) {
    int32 index = 0;
    IParamValueQueue* into = addParameterData(id, index);
    // The index is reused for the point's place in its queue; neither value is needed here.
    return into && into->addPoint(offset, value, index) == kResultOk;
}

tresult EventList::queryInterface(const TUID iid, void** obj) { return answer(this, iid, obj, kIEventListIid); }

tresult EventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= getEventCount()) return kInvalidArgument;
    e = events_[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult EventList::addEvent(Event& e) {
    // Keeps push_back within the reserved capacity, so adding an event does not allocate.
    if (getEventCount() == kEvents) return kResultFalse;
    events_.push_back(e);  // within the room reserved
    return kResultOk;
}

// ---------------------------------------------------------------------------

void ParamBoard::Pending::add(std::int32_t index) {
    if (member[static_cast<std::size_t>(index)]) return;
    member[static_cast<std::size_t>(index)] = 1;
    list.push_back(index);  // within the room reserved: each index once
}

// Resets only the flags of listed indices, so the cost follows the number of changes, not of
// parameters.
void ParamBoard::Pending::clear() {
    for (std::int32_t index : list) member[static_cast<std::size_t>(index)] = 0;
    list.clear();
}

void ParamBoard::reset(const std::vector<ParamID>& ids) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::unique_ptr<std::atomic<double>[]> values(new std::atomic<double>[ids.size()]);
    std::unordered_map<ParamID, std::int32_t> index;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        values[i].store(0.0);
        // With a repeated id emplace keeps the first, so index_of gives the lowest index.
        index.emplace(ids[i], static_cast<std::int32_t>(i));
    }
    // Changes not yet told are dropped, since their indices belong to the old ids. Reserving one
    // place for each id is what lets add run without allocating.
    for (Pending* pending : {&for_processor_, &for_controller_}) {
        pending->list.clear();
        pending->list.reserve(ids.size());
        pending->member.assign(ids.size(), 0);
    }
    ids_ = ids;
    index_ = std::move(index);
    values_ = std::move(values);
}

std::int32_t ParamBoard::index_of(ParamID id) const {
    auto found = index_.find(id);
    return found == index_.end() ? -1 : found->second;
}

// The value is stored before its index is listed, so whoever takes the index finds this value or a
// newer one. Several sets between two pieces become one point with the last value.
void ParamBoard::set(std::int32_t index, double value) {
    values_[static_cast<std::size_t>(index)].store(value);
    std::lock_guard<std::mutex> hold(mutex_);
    for_processor_.add(index);
}

void ParamBoard::from_processor(std::int32_t index, double value) {
    values_[static_cast<std::size_t>(index)].store(value);
    for_controller_.add(index);
}

// The lock is only tried, so the audio thread does not wait for an edit in progress.
void ParamBoard::take_for_processor(ParamChanges& into, bool keep) {
    std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // they go with the next piece
    // The result of add is not looked at, so the target needs room reserved for as many parameters
    // as the board has.
    for (std::int32_t index : for_processor_.list) into.add(id(index), 0, value(index));
    if (!keep) for_processor_.clear();
}

tresult ComponentHandler::queryInterface(const TUID iid, void** obj) {
    return answer(this, iid, obj, kIComponentHandlerIid);
}

// Unknown ids are refused; a known one's value is clamped, so 1.2 is stored as 1.0, and waits on
// the board for the next piece.
tresult ComponentHandler::performEdit(ParamID id, ParamValue normalized) {
    std::int32_t index = board_.index_of(id);
    if (index < 0) return kInvalidArgument;
    board_.set(index, std::min(1.0, std::max(0.0, normalized)));
    return kResultOk;
}

tresult ComponentHandler::restartComponent(int32 flags) {
    // Flags are merged, so several requests before the next take_restarts come out as one mask;
    // nothing is restarted here.
    restarts_.fetch_or(flags);
    return kResultOk;
}

}  // namespace sondrel
