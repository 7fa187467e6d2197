/*
 * Turns an LV2 plug-in's saved state into a flat block of bytes and back. URIDs are numbers one
 * process hands out, so none is stored as such: writing swaps each for its place in a table of
 * URIs saved with the state, and reading maps those URIs afresh and swaps the places for the new
 * numbers. One recursive walk over atom bodies serves both directions, taking the swap as a
 * functor. The walk fills the table on the way out, so the properties are converted before
 * anything is written; on the way in the table comes first, since the rest refers to it.
 */
#include "native/formats/lv2/lv2_state.h"

#include <lv2/atom/atom.h>

#include <cstring>
#include <unordered_map>

#include "native/formats/lv2/lv2_world.h"

namespace sondrel {

namespace {

constexpr char kMagic[4] = {'L', 'V', '2', 'S'};
// Stored right after the magic; the reader refuses any other number, and its message spells out
// the 1.
constexpr std::uint32_t kVersion = 1;

// Mapped at run time because the numbers differ between processes; the walk compares types against
// these.
struct AtomTypes {
    std::uint32_t urid, object, property, tuple, vector, sequence;
    explicit AtomTypes(UridMap& urids)
        : urid(urids.map(LV2_ATOM__URID)),
          object(urids.map(LV2_ATOM__Object)),
          property(urids.map(LV2_ATOM__Property)),
          tuple(urids.map(LV2_ATOM__Tuple)),
          vector(urids.map(LV2_ATOM__Vector)),
          sequence(urids.map(LV2_ATOM__Sequence)) {}
};

// Copied with memcpy because nothing promises that a place in a byte buffer is aligned for a
// 32-bit read. The bytes keep the machine's own order, in the saved state too.
std::uint32_t load32(const unsigned char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
void store32(unsigned char* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
// Rounds up to the next multiple of 8, where the following atom starts: 13 gives 16, and 16 stays
// 16.
std::uint32_t padded(std::uint32_t size) { return (size + 7u) & ~7u; }

// Rewrites each URID the atom body holds, in place: swap(&id) rewrites one and
// returns it as this process numbers it (before rewriting on the way out,
// after it on the way in), so the walk reads types in this process's terms.
// False: the body is not the shape its type says.
template <class Swap>
bool walk_body(const AtomTypes& t, std::uint32_t type, unsigned char* body, std::uint32_t size, Swap& swap);

// Handles one atom, an 8-byte header (size, type) and its body, within room bytes. *used gets
// header plus body without padding, so callers pad it themselves to find the next atom.
template <class Swap>
bool walk_atom(const AtomTypes& t, unsigned char* atom, std::uint32_t room, std::uint32_t* used, Swap& swap) {
    if (room < 8) return false;
    std::uint32_t size = load32(atom);
    // Compared by subtraction, as 8 + size could wrap for a huge stored size; room is at least 8
    // here.
    if (size > room - 8) return false;
    std::uint32_t type = load32(atom + 4);
    if (type != 0) {
        std::uint32_t id = type;
        if (!swap(&id)) return false;
        store32(atom + 4, id);  // the stored form; swap.last holds the process's
    }
    *used = 8 + size;
    return walk_body(t, swap.last, atom + 8, size, swap);
}

template <class Swap>
bool walk_children(const AtomTypes& t, unsigned char* at, std::uint32_t size, Swap& swap) {
    std::uint32_t offset = 0;
    // Fewer than 8 bytes left cannot hold a header and are ignored. The last child may lack its
    // padding: offset then passes size and the loop ends.
    while (offset + 8 <= size) {
        std::uint32_t used = 0;
        if (!walk_atom(t, at + offset, size - offset, &used, swap)) return false;
        offset += padded(used);
    }
    return true;
}

// For fields where 0 means no URID: 0 is kept as it is, since it has no place in the table.
template <class Swap>
bool swap_at(unsigned char* at, Swap& swap) {
    std::uint32_t id = load32(at);
    if (id == 0) return true;
    if (!swap(&id)) return false;
    store32(at, id);
    return true;
}

template <class Swap>
bool walk_body(const AtomTypes& t, std::uint32_t type, unsigned char* body, std::uint32_t size, Swap& swap) {
    if (type == t.urid) return size >= 4 && swap_at(body, swap);
    if (type == t.tuple) return walk_children(t, body, size, swap);
    if (type == t.property || type == t.object) {
        std::uint32_t offset = 0;
        if (type == t.object) {
            if (size < 8 || !swap_at(body, swap) || !swap_at(body + 4, swap)) return false;
            offset = 8;
        }
        // Sixteen bytes are the least a property takes: key, context and an atom header. In an
        // object with one 4-byte value the body is 28 bytes; used is 12, padded to 16, so offset
        // goes from 8 to 32 and the loop ends.
        while (offset + 16 <= size) {  // key, context, then the value atom
            if (!swap_at(body + offset, swap) || !swap_at(body + offset + 4, swap)) return false;
            std::uint32_t used = 0;
            if (!walk_atom(t, body + offset + 8, size - offset - 8, &used, swap)) return false;
            offset += 8 + padded(used);
            // A property body holds a single key, context and value; only an object goes on to
            // more.
            if (type == t.property) break;
        }
        return true;
    }
    if (type == t.vector) {
        if (size < 8) return false;
        std::uint32_t child_size = load32(body);
        std::uint32_t child_type = load32(body + 4);
        if (child_type != 0) {
            if (!swap(&child_type)) return false;
            store32(body + 4, child_type);
        }
        // Elements carry no headers of their own, so they are rewritten only when the vector's
        // element type is URID; other elements stay untouched.
        if (swap.last == t.urid && child_size == 4)
            for (std::uint32_t at = 8; at + 4 <= size; at += 4)
                if (!swap_at(body + at, swap)) return false;
        return true;
    }
    if (type == t.sequence) {
        if (size < 8 || !swap_at(body, swap)) return false;
        for (std::uint32_t offset = 8; offset + 16 <= size;) {  // the event's frames, then its atom
            std::uint32_t used = 0;
            if (!walk_atom(t, body + offset + 8, size - offset - 8, &used, swap)) return false;
            offset += 8 + padded(used);
        }
        return true;
    }
    // Bodies of other types pass unchanged and count as a success.
    return true;
}

// Out: this process's URIDs become places in the table of URIs.
struct ToPlaces {
    UridMap& urids;
    std::vector<std::string>& table;
    std::unordered_map<std::uint32_t, std::uint32_t> places;
    std::uint32_t last = 0;
    bool operator()(std::uint32_t* id) {
        // Kept before the rewrite, because the walk needs the process's number while the buffer
        // receives the place.
        last = *id;
        auto found = places.find(*id);
        if (found == places.end()) {
            const char* uri = urids.unmap(*id);
            if (!uri) return false;
            table.emplace_back(uri);
            // The size after the append is the place, so places start at 1 and 0 stays free for
            // "none". URIDs 57, 12, 57 become 1, 2, 1.
            found = places.emplace(*id, static_cast<std::uint32_t>(table.size())).first;
        }
        *id = found->second;
        return true;
    }
};

// In: places in the table become this process's URIDs.
struct ToUrids {
    const std::vector<std::uint32_t>& ids;
    std::uint32_t last = 0;
    bool operator()(std::uint32_t* place) {
        // Places come from the data, so one outside 1 to ids.size() fails here instead of indexing
        // past the table.
        if (*place < 1 || *place > ids.size()) return false;
        last = *place = ids[*place - 1];
        return true;
    }
};

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u32(std::uint32_t v) {
        unsigned char b[4];
        store32(b, v);
        out_.insert(out_.end(), b, b + 4);
    }
    void text(const std::string& s) {
        // Length first and no terminator, which is how the reader knows where the text ends.
        u32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void bytes(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
    // The caller's buffer, which must outlive the writer.
    Bytes& out_;
};

class Reader {
public:
    explicit Reader(const Bytes& in) : in_(in) {}
    bool u32(std::uint32_t* v) {
        // at_ never passes the end, so the subtraction cannot wrap; on failure neither at_ nor *v
        // changes.
        if (in_.size() - at_ < 4) return false;
        *v = load32(in_.data() + at_);
        at_ += 4;
        return true;
    }
    bool bytes(std::uint32_t size, Bytes* b) {
        if (in_.size() - at_ < size) return false;
        b->assign(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                  in_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return true;
    }
    bool text(std::string* s) {
        std::uint32_t size;
        Bytes b;
        if (!u32(&size) || !bytes(size, &b)) return false;
        s->assign(b.begin(), b.end());
        return true;
    }
    // A count of items at least `least` bytes each, no more than the bytes left allow.
    bool count(std::uint32_t least, std::uint32_t* n) { return u32(n) && *n <= (in_.size() - at_) / least; }
    bool done() const { return at_ == in_.size(); }

private:
    const Bytes& in_;
    std::size_t at_ = 0;
};

}  // namespace

Bytes write_lv2_state(const Lv2State& state, UridMap& urids) {
    AtomTypes types(urids);
    std::vector<std::string> table;
    ToPlaces to_places{urids, table, {}};
    struct Stored {
        std::uint32_t key, type, flags;
        Bytes value;
    };
    // Held back until every value is walked, because each one may add URIs to the table that is
    // written ahead of them.
    std::vector<Stored> stored;
    for (const auto& property : state.properties) {
        Stored s{property.key, property.type, property.flags, property.value};
        if (!to_places(&s.key)) continue;  // a key this process never mapped cannot come back
        if (s.type != 0 && !to_places(&s.type)) continue;
        // A value not of the shape its type says goes as it is.
        Bytes walked = s.value;
        // Walks a copy, since a failure can come after some ids are already swapped. The type
        // passed is property.type, not s.type, which is a place by now.
        if (property.type != 0 &&
            walk_body(types, property.type, walked.data(), static_cast<std::uint32_t>(walked.size()), to_places))
            s.value = std::move(walked);
        stored.push_back(std::move(s));
    }
    Bytes out(kMagic, kMagic + 4);
    Writer w(out);
    w.u32(kVersion);
    w.text(state.plugin);
    w.u32(static_cast<std::uint32_t>(table.size()));
    for (const auto& uri : table) w.text(uri);
    w.u32(static_cast<std::uint32_t>(state.controls.size()));
    for (const auto& [symbol, value] : state.controls) {
        w.text(symbol);
        std::uint32_t bits;
        // Keeps the float's exact bits, with no rounding through text.
        std::memcpy(&bits, &value, 4);
        w.u32(bits);
    }
    w.u32(static_cast<std::uint32_t>(stored.size()));
    for (const auto& s : stored) {
        w.u32(s.key);
        w.u32(s.type);
        w.u32(s.flags);
        w.u32(static_cast<std::uint32_t>(s.value.size()));
        w.bytes(s.value);
    }
    return out;
}

// Returns an empty string on success, otherwise the reason. Controls and properties are appended,
// so state should start empty; after an error it may hold the part read so far.
std::string read_lv2_state(const Bytes& data, UridMap& urids, Lv2State* state) {
    const std::string short_data = "the state is cut short or not an LV2 plug-in's";
    Reader r(data);
    Bytes magic;
    std::uint32_t version = 0, n = 0;
    if (!r.bytes(4, &magic) || std::memcmp(magic.data(), kMagic, 4) != 0 || !r.u32(&version))
        return "not the state of an LV2 plug-in";
    if (version != kVersion) return "an LV2 state of version " + std::to_string(version) + ", not 1";
    // The least size of an item bounds each count before its loop: 4 for a URI (its length), 8 for
    // a control (length and bits), 16 for a property (four numbers). With 40 bytes left, at most 2
    // properties pass.
    if (!r.text(&state->plugin) || !r.count(4, &n)) return short_data;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string uri;
        if (!r.text(&uri)) return short_data;
        // Order matters: the URI at index i is what place i + 1 stands for.
        ids.push_back(urids.map(uri.c_str()));
    }
    if (!r.count(8, &n)) return short_data;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string symbol;
        std::uint32_t bits;
        if (!r.text(&symbol) || !r.u32(&bits)) return short_data;
        float value;
        std::memcpy(&value, &bits, 4);
        state->controls.emplace_back(std::move(symbol), value);
    }
    if (!r.count(16, &n)) return short_data;
    AtomTypes types(urids);
    ToUrids to_urids{ids};
    for (std::uint32_t i = 0; i < n; ++i) {
        Lv2StateProperty p;
        std::uint32_t size = 0;
        if (!r.u32(&p.key) || !r.u32(&p.type) || !r.u32(&p.flags) || !r.u32(&size) || !r.bytes(size, &p.value))
            return short_data;
        // A key must name a URI, so 0 is refused there, while a type of 0 is let through.
        if (!to_urids(&p.key) || (p.type != 0 && !to_urids(&p.type)))
            return "the state names a URI it does not hold";
        Bytes walked = p.value;
        // p.type is already this process's number, as the walk expects. If the walk fails, the
        // value stays as stored and reading goes on.
        if (p.type != 0 && walk_body(types, p.type, walked.data(), size, to_urids)) p.value = std::move(walked);
        state->properties.push_back(std::move(p));
    }
    if (!r.done()) return "the state has bytes after its end";
    return "";
}

}  // namespace sondrel
