#include "native/formats/vst2/vst2_presets.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "native/processor/param_value.h"
#include "native/formats/vst2/vst2_loader.h"

namespace sondrel {

const char kErrPresetTooLarge[] = "the file is larger than 256 MiB, more than any preset holds";

namespace {

// Program files and banks: "CcnK", the size of the rest, the kind, the format
// version, the plug-in's unique id and version, then the kind's own fields.
constexpr char kFileMagic[] = "CcnK";
constexpr char kProgramParams[] = "FxCk";
constexpr char kProgramChunk[] = "FPCh";
constexpr char kBankParams[] = "FxBk";
constexpr char kBankChunk[] = "FBCh";
constexpr std::size_t kProgramNameSize = 28;
constexpr std::size_t kBankFuture = 124;               // reserved bytes after a version 2 bank's current program
constexpr VstInt32 kChunkBank = 0, kChunkProgram = 1;  // effGetChunk/effSetChunk index

VstIntPtr dispatch(AEffect* e, VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr) {
    return vst_dispatch(e, opcode, index, value, ptr);
}

bool keeps_chunks(const AEffect* e) { return (e->flags & effFlagsProgramChunks) != 0; }
VstInt32 param_count(const AEffect* e) { return e->numParams < 0 ? 0 : e->numParams; }
VstInt32 program_count(const AEffect* e) { return e->numPrograms < 0 ? 0 : e->numPrograms; }
// A plug-in without programs keeps its settings in a bank of one.
VstInt32 bank_size(const AEffect* e) { return program_count(e) > 0 ? program_count(e) : 1; }
VstInt32 current_program(AEffect* e) {
    return program_count(e) > 0 ? static_cast<VstInt32>(dispatch(e, effGetProgram)) : 0;
}
void select_program(AEffect* e, VstInt32 program) {
    if (program_count(e) > 0) dispatch(e, effSetProgram, 0, program);
}

// A four-letter code as readable text: unprintable bytes become '?'.
std::string code_text(std::uint32_t code) {
    std::string s = "\"";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s + "\"";
}

std::uint32_t code_of(const char* tag) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(tag[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(tag[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(tag[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(tag[3]));
}

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<unsigned char>(v >> shift));
    }
    void i32(VstInt32 v) { u32(static_cast<std::uint32_t>(v)); }
    void f32(float f) {
        std::uint32_t v;
        std::memcpy(&v, &f, sizeof v);
        u32(v);
    }
    void tag(const char* t) { u32(code_of(t)); }
    void raw(const unsigned char* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    std::size_t at() const { return out_.size(); }
    // Writes the size of everything after the field at `at` into it.
    void close_size(std::size_t at) {
        const std::uint32_t v = static_cast<std::uint32_t>(out_.size() - at - 4);
        for (std::size_t k = 0; k < 4; ++k) out_[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    }

private:
    Bytes& out_;
};

class Reader {
public:
    Reader(const unsigned char* p, std::size_t size) : p_(p), size_(size) {}
    // False once a read would pass the end; every read after that gives 0.
    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }
    std::size_t left() const { return size_ - at_; }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        const unsigned char* q = p_ + at_ - 4;
        return static_cast<std::uint32_t>(q[0]) << 24 | static_cast<std::uint32_t>(q[1]) << 16 |
               static_cast<std::uint32_t>(q[2]) << 8 | q[3];
    }
    VstInt32 i32() { return static_cast<VstInt32>(u32()); }
    float f32() {
        const std::uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
    const unsigned char* bytes(std::size_t n) { return take(n) ? p_ + at_ - n : nullptr; }

private:
    bool take(std::size_t n) {
        if (!ok_ || n > size_ - at_) return ok_ = false;
        at_ += n;
        return true;
    }
    const unsigned char* p_;
    std::size_t size_, at_ = 0;
    bool ok_ = true;
};

std::string truncated(std::size_t size) { return "truncated (ends after " + std::to_string(size) + " bytes)"; }

// ---- what the plug-in holds

std::vector<float> read_params(AEffect* e) {
    std::vector<float> values(static_cast<std::size_t>(param_count(e)));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = vst_get_parameter(e, static_cast<VstInt32>(i));
    return values;
}

void write_params(AEffect* e, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) vst_set_parameter(e, static_cast<VstInt32>(i), values[i]);
}

Bytes read_chunk(AEffect* e, VstInt32 which) {
    void* data = nullptr;
    const VstIntPtr size = dispatch(e, effGetChunk, which, 0, &data);
    if (size <= 0 || !data) return Bytes();
    const auto* p = static_cast<const unsigned char*>(data);
    return Bytes(p, p + size);
}

void write_chunk(AEffect* e, VstInt32 which, const unsigned char* data, std::size_t size) {
    // The plug-in gets its own copy (the interface hands over a writable pointer),
    // with zero bytes after it that it is not told of (kChunkPadding).
    Bytes copy(size + kChunkPadding, 0);
    std::memcpy(copy.data(), data, size);
    dispatch(e, effSetChunk, which, static_cast<VstIntPtr>(size), copy.data());
}

void program_name(AEffect* e, unsigned char (&name)[kProgramNameSize]) {
    VstText text;
    vst_get_text(e, effGetProgramName, 0, 0, text);
    std::memset(name, 0, sizeof name);
    std::memcpy(name, text, strnlen(text, sizeof name - 1));
}

void set_program_name(AEffect* e, const unsigned char* name) {
    VstText text = {};
    std::memcpy(text, name, strnlen(reinterpret_cast<const char*>(name), kProgramNameSize - 1));
    dispatch(e, effSetProgramName, 0, 0, text);
}

// ---- writing

// Fields every file starts with; returns where its size goes.
std::size_t write_head(Writer& w, AEffect* e, const char* kind, VstInt32 version) {
    w.tag(kFileMagic);
    const std::size_t size_at = w.at();
    w.u32(0);
    w.tag(kind);
    w.i32(version);
    w.i32(e->uniqueID);
    w.i32(e->version);
    return size_at;
}

void write_chunk_field(Writer& w, const Bytes& chunk) {
    w.u32(static_cast<std::uint32_t>(chunk.size()));
    w.raw(chunk.data(), chunk.size());
}

// One program of parameter values (a whole .fxp file, or one program of a bank).
void write_param_program(Writer& w, AEffect* e, const std::vector<float>& values,
                         const unsigned char (&name)[kProgramNameSize]) {
    const std::size_t size_at = write_head(w, e, kProgramParams, 1);
    w.i32(param_count(e));
    w.raw(name, sizeof name);
    for (float v : values) w.f32(v);
    w.close_size(size_at);
}

// ---- reading

// Where a program's values (or its chunk size) and a bank's programs (or its
// chunk size) start: the common fields and the count, then the name or the
// bank's current program and reserved bytes.
constexpr std::size_t kHeadSize = 28;
constexpr std::size_t kProgramHead = kHeadSize + kProgramNameSize;
constexpr std::size_t kBankHead = kHeadSize + 4 + kBankFuture;

bool holds_chunk(std::uint32_t kind) { return kind == code_of(kProgramChunk) || kind == code_of(kBankChunk); }
bool is_bank(std::uint32_t kind) { return kind == code_of(kBankParams) || kind == code_of(kBankChunk); }
bool is_program(std::uint32_t kind) { return kind == code_of(kProgramParams) || kind == code_of(kProgramChunk); }

// The length a program of `count` parameter values has, its common fields included.
std::size_t param_program_size(VstInt32 count) { return kProgramHead + 4u * static_cast<std::size_t>(count); }

struct Head {
    std::uint32_t kind = 0;
    VstInt32 version = 0, id = 0, plugin_version = 0, count = 0;
};

// Reads the common fields and the count that follows them, and checks them
// against the plug-in; `end` is where the file says it ends.
std::string read_head(Reader& r, AEffect* e, std::size_t file_size, Head& h, std::size_t& end) {
    const std::uint32_t magic = r.u32();
    const std::uint32_t size = r.u32();
    h.kind = r.u32();
    h.version = r.i32();
    h.id = r.i32();
    h.plugin_version = r.i32();
    h.count = r.i32();
    if (!r.ok()) return truncated(file_size);
    if (magic != code_of(kFileMagic))
        return "not a VST preset (starts with " + code_text(magic) + ", not \"" + kFileMagic + "\")";
    end = r.at() - 20 + size;  // the size counts from the kind on
    if (size < 20 || end > file_size)
        return "truncated (the header says " + std::to_string(size + 8ull) + " bytes, the file holds " +
               std::to_string(file_size) + ")";
    if (h.id != e->uniqueID)
        return "made for the plug-in with id " + code_text(static_cast<std::uint32_t>(h.id)) + ", this one is " +
               code_text(static_cast<std::uint32_t>(e->uniqueID));
    if (h.plugin_version > e->version)
        return "made by version " + std::to_string(h.plugin_version) + " of the plug-in, this is version " +
               std::to_string(e->version);
    return "";
}

std::string unknown_kind(std::uint32_t kind, const char* expected) {
    return "unknown preset kind " + code_text(kind) + " (expected " + expected + ")";
}

std::string check_param_count(AEffect* e, VstInt32 count) {
    if (count == param_count(e)) return "";
    return "holds " + std::to_string(count) + " parameters, the plug-in has " + std::to_string(param_count(e));
}

// The kind, its format version and its count, against each other and the plug-in.
std::string check_kind(AEffect* e, const Head& h) {
    const bool bank = is_bank(h.kind);
    if (!bank && !is_program(h.kind)) return unknown_kind(h.kind, "FxCk, FPCh, FxBk or FBCh");
    if (h.version != 1 && !(bank && h.version == 2))
        return "unknown format version " + std::to_string(h.version) +
               (bank ? " (a bank is version 1 or 2)" : " (a program is version 1)");
    if (holds_chunk(h.kind) && !keeps_chunks(e)) return "holds a chunk, and the plug-in keeps no chunks";
    if (!holds_chunk(h.kind) && keeps_chunks(e))
        return "holds parameter values, and the plug-in keeps its state in a chunk";
    if (!bank) return check_param_count(e, h.count);
    if (h.count != bank_size(e))
        return "holds " + std::to_string(h.count) + " programs, the plug-in has " + std::to_string(bank_size(e));
    return "";
}

// The length the header gives (its byte size and the 8 bytes before it) against
// the one the kind and count make.
std::string check_size(std::size_t declared, std::size_t expected, const std::string& what) {
    if (declared == expected) return "";
    return "the byte size in the header says " + std::to_string(declared) + " bytes, " + what + " is " +
           std::to_string(expected);
}

std::string values_text(VstInt32 count) { return std::to_string(count) + " parameter values"; }

std::string non_finite(std::size_t index, float value) {
    return "parameter " + std::to_string(index) + " is " + (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
}

// count values; "" or which one is not a finite number (nothing can be done with that).
std::string read_values(Reader& r, std::size_t count, std::vector<float>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = r.f32();
        if (check_param(out[i], false) != ParamValue::ok) return non_finite(i, out[i]);
    }
    return "";
}

// A program of parameter values as read, to be applied once the whole file checked out.
struct ParamProgram {
    unsigned char name[kProgramNameSize];
    std::vector<float> values;
};

std::string read_param_body(Reader& r, const Head& h, std::size_t file_size, ParamProgram& out) {
    const unsigned char* name = r.bytes(kProgramNameSize);
    if (!name) return truncated(file_size);
    std::memcpy(out.name, name, kProgramNameSize);
    std::string error = read_values(r, static_cast<std::size_t>(h.count), out.values);
    if (!error.empty()) return error;
    return r.ok() ? "" : truncated(file_size);
}

// The chunk's size field and the chunk, which must fill the rest of the file.
std::string read_chunk_body(Reader& r, std::size_t file_size, const unsigned char*& data, std::size_t& size) {
    size = r.u32();
    if (!r.ok()) return truncated(file_size);
    if (size == 0) return "the chunk size is 0 (the file holds no chunk)";
    if (size != r.left())
        return "the chunk size says " + std::to_string(size) + " bytes, the file holds " +
               std::to_string(r.left()) + " after it";
    data = r.bytes(size);
    return "";
}

std::string load_program(Reader& r, AEffect* e, const Head& h, std::size_t size) {
    if (h.kind == code_of(kProgramParams)) {
        ParamProgram p;
        std::string error = check_size(size, param_program_size(h.count), "a program of " + values_text(h.count));
        if (error.empty()) error = read_param_body(r, h, size, p);
        if (!error.empty()) return error;
        set_program_name(e, p.name);
        write_params(e, p.values);
        return "";
    }
    if (!r.bytes(kProgramNameSize)) return truncated(size);
    const unsigned char* chunk = nullptr;
    std::size_t chunk_size = 0;
    std::string error = read_chunk_body(r, size, chunk, chunk_size);
    if (!error.empty()) return error;
    write_chunk(e, kChunkProgram, chunk, chunk_size);
    return "";
}

std::string load_bank(Reader& r, AEffect* e, const Head& h, std::size_t size) {
    // The count is the bank's number of programs; a version 2 bank names its current one.
    const VstInt32 current = h.version >= 2 ? r.i32() : -1;
    if (!r.bytes(h.version >= 2 ? kBankFuture : kBankFuture + 4)) return truncated(size);
    if (h.version >= 2 && (current < 0 || current >= h.count))
        return "the current program " + std::to_string(current) + " is not one of the bank's " +
               std::to_string(h.count);
    if (h.kind == code_of(kBankChunk)) {
        const unsigned char* chunk = nullptr;
        std::size_t chunk_size = 0;
        std::string error = read_chunk_body(r, size, chunk, chunk_size);
        if (!error.empty()) return error;
        write_chunk(e, kChunkBank, chunk, chunk_size);
        return "";
    }
    const VstInt32 params = param_count(e);
    std::string error = check_size(size, kBankHead + static_cast<std::size_t>(h.count) * param_program_size(params),
                                   "a bank of " + std::to_string(h.count) + " programs of " + values_text(params));
    if (!error.empty()) return error;
    std::vector<ParamProgram> programs(static_cast<std::size_t>(h.count));
    for (ParamProgram& p : programs) {
        Head ph;
        const std::size_t start = r.at();
        std::size_t end = 0;
        error = read_head(r, e, size, ph, end);
        if (error.empty() && ph.kind != code_of(kProgramParams)) error = unknown_kind(ph.kind, kProgramParams);
        if (error.empty()) error = check_kind(e, ph);
        if (error.empty())
            error = check_size(end - start, param_program_size(ph.count), "a program of " + values_text(ph.count));
        if (error.empty()) error = read_param_body(r, ph, size, p);
        if (!error.empty()) return "program " + std::to_string(&p - programs.data()) + ": " + error;
    }
    const VstInt32 was = current_program(e);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        select_program(e, static_cast<VstInt32>(i));
        set_program_name(e, programs[i].name);
        write_params(e, programs[i].values);
    }
    // Back on the bank's current program (or the one selected before), with the bank's values:
    // selecting a program may have reset them.
    const VstInt32 select = current >= 0 ? current : was;
    if (select >= 0 && select < h.count) {
        select_program(e, select);
        write_params(e, programs[static_cast<std::size_t>(select)].values);
    }
    return "";
}

}  // namespace

Bytes vst_get_state(AEffect* e) {
    if (keeps_chunks(e)) return read_chunk(e, kChunkBank);
    Bytes out;
    Writer w(out);
    w.i32(static_cast<VstInt32>(dispatch(e, effGetProgram)));
    w.i32(param_count(e));
    for (float v : read_params(e)) w.f32(v);
    return out;
}

std::string vst_set_state(AEffect* e, const Bytes& data) {
    if (keeps_chunks(e)) {
        if (data.empty()) return "the state is empty";
        write_chunk(e, kChunkBank, data.data(), data.size());
        return "";
    }
    // Current program, number of values, the values.
    Reader r(data.data(), data.size());
    const VstInt32 program = r.i32();
    const VstInt32 count = r.i32();
    if (!r.ok() || count < 0 || r.left() != 4u * static_cast<std::size_t>(count)) {
        const std::string n = std::to_string(param_count(e));
        return "the state is " + std::to_string(data.size()) + " bytes long, " +
               (r.ok() ? "and its value count " + std::to_string(count) + " does not fit that length"
                       : std::string("shorter than its program and value count")) +
               "; a state of this plug-in is " + std::to_string(8 + 4u * static_cast<std::size_t>(param_count(e))) +
               " bytes: the program, the value count " + n + " and " + n + " values";
    }
    std::string error = check_param_count(e, count);
    if (!error.empty()) return "the state " + error;
    std::vector<float> values;
    error = read_values(r, static_cast<std::size_t>(count), values);
    if (!error.empty()) return "the state's " + error;
    if (program >= 0 && program < program_count(e)) dispatch(e, effSetProgram, 0, program);
    write_params(e, values);
    return "";
}

Bytes vst_program_file(AEffect* e) {
    Bytes out;
    Writer w(out);
    unsigned char name[kProgramNameSize];
    program_name(e, name);
    if (!keeps_chunks(e)) {
        write_param_program(w, e, read_params(e), name);
        return out;
    }
    const std::size_t size_at = write_head(w, e, kProgramChunk, 1);
    w.i32(param_count(e));
    w.raw(name, sizeof name);
    write_chunk_field(w, read_chunk(e, kChunkProgram));
    w.close_size(size_at);
    return out;
}

Bytes vst_bank_file(AEffect* e) {
    Bytes out;
    Writer w(out);
    const VstInt32 current = current_program(e);
    const VstInt32 programs = bank_size(e);
    const std::size_t size_at = write_head(w, e, keeps_chunks(e) ? kBankChunk : kBankParams, 2);
    w.i32(programs);
    // A plug-in answering a program it does not have gets a bank that names its first.
    w.i32(current >= 0 && current < programs ? current : 0);
    w.zeros(kBankFuture);
    if (keeps_chunks(e)) {
        write_chunk_field(w, read_chunk(e, kChunkBank));
        w.close_size(size_at);
        return out;
    }
    // Each program is read by selecting it; the current one as it stands now,
    // edits included, and it is selected and set again at the end.
    const std::vector<float> now = read_params(e);
    unsigned char now_name[kProgramNameSize];
    program_name(e, now_name);
    for (VstInt32 i = 0; i < programs; ++i) {
        if (i == current) {
            write_param_program(w, e, now, now_name);
            continue;
        }
        select_program(e, i);
        unsigned char name[kProgramNameSize];
        program_name(e, name);
        write_param_program(w, e, read_params(e), name);
    }
    if (programs > 1 || current != 0) {
        select_program(e, current);
        write_params(e, now);
    }
    w.close_size(size_at);
    return out;
}

std::string vst_load_preset(AEffect* e, const Bytes& file) {
    if (file.size() > kMaxPresetBytes) return kErrPresetTooLarge;
    Reader r(file.data(), file.size());
    Head h;
    std::size_t end = 0;
    std::string error = read_head(r, e, file.size(), h, end);
    if (error.empty() && end < file.size())
        error = "trailing bytes (the header says " + std::to_string(end) + " bytes, the file holds " +
                std::to_string(file.size()) + ")";
    if (error.empty()) error = check_kind(e, h);
    if (!error.empty()) return error;
    Reader body(file.data(), end);
    body.bytes(r.at());
    return is_bank(h.kind) ? load_bank(body, e, h, end) : load_program(body, e, h, end);
}

bool vst_read_file(const char* path, Bytes& out, std::size_t limit) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    out.clear();
    unsigned char buffer[65536];
    std::size_t n;
    bool ok = true;
    int saved = 0;
    // Read in pieces up to the limit: a device or a pipe gives no length beforehand.
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (n > limit - out.size()) {
            ok = false;
            saved = EFBIG;
        } else {
            out.insert(out.end(), buffer, buffer + n);
        }
    }
    if (ok && std::ferror(f)) {
        ok = false;
        saved = errno;
    }
    std::fclose(f);
    errno = saved;
    return ok;
}

bool vst_write_file(const char* path, const Bytes& data) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    int saved = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

}  // namespace sondrel
