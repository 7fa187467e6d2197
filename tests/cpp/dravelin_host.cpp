/*
 * Loads the plug-in library on first use, finds an entry point by name and wraps the effect it
 * returns in an Instance. Every host callback the plug-in makes is recorded in one static list
 * shared by all instances, so a test that counts calls resets it first. Audio goes through copies
 * of the caller's blocks, and failures to load or create surface as exceptions.
 */
#include "dravelin_host.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "native/platform/platform_loader.h"

namespace dravelin_test {

std::vector<HostCalls::Call> HostCalls::calls;
VstIntPtr HostCalls::versionAnswer = 2;

void HostCalls::reset(VstIntPtr version) {
    calls.clear();
    versionAnswer = version;
}

VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt) {
    HostCalls::calls.push_back({effect, opcode, index, value, ptr, opt});
    return opcode == audioMasterVersion ? HostCalls::versionAnswer : 0;
}

std::string pluginPath() {
    // A variable set to nothing counts as unset.
    const char* installed = std::getenv("SONDREL_DRAVELIN");
    return installed && *installed ? installed : DRAVELIN_PATH;
}

namespace {

void* library() {
    // Loaded once and kept for later calls; if the lambda throws, the static stays uninitialised
    // and the next call tries again.
    static void* lib = [] {
        const std::string path = pluginPath();
        std::string why;
        void* handle = sondrel::platform::library_open(path.c_str(), &why);
        if (!handle) throw std::runtime_error("cannot load Dravelin from " + path + ": " + why);
        return handle;
    }();
    return lib;
}

constexpr unsigned char kMarker = 0xA5;
constexpr std::size_t kTextBuffer = 64;

}  // namespace

VstPluginEntry entryPoint(const char* name) {
    return reinterpret_cast<VstPluginEntry>(sondrel::platform::library_symbol(library(), name));
}

Instance::Instance(const char* entry) {
    VstPluginEntry main = entryPoint(entry);
    if (!main) throw std::runtime_error(std::string("Dravelin exports no ") + entry);
    fx = main(hostCallback);
    // A throw here skips the destructor, so no close is sent to a null effect.
    if (!fx) throw std::runtime_error("Dravelin returned no instance");
}

Instance::~Instance() {
    if (fx) close();
}

VstIntPtr Instance::close() {
    AEffect* e = fx;
    // Cleared before the call so that the destructor does not close a second time; after this the
    // instance must not be used.
    fx = nullptr;
    return e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
}

VstIntPtr Instance::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    return fx->dispatcher(fx, opcode, index, value, ptr, opt);
}

Text Instance::text(VstInt32 opcode, VstInt32 index) {
    unsigned char buf[kTextBuffer];
    std::memset(buf, kMarker, sizeof buf);
    dispatch(opcode, index, 0, buf);
    // Scans back over untouched marker bytes: "Gain" and its zero give touched 5. A final written
    // byte equal to the marker would not count.
    std::size_t touched = sizeof buf;
    while (touched > 0 && buf[touched - 1] == kMarker) --touched;
    const char* chars = reinterpret_cast<const char*>(buf);
    // The bound stops the read at the last written byte when the plug-in leaves out the zero.
    return {std::string(chars, strnlen(chars, touched)), touched};
}

Stereo Instance::processReplacing(const Stereo& in) {
    Stereo input = in;
    Stereo out(in.left.size(), -7.0f);  // anything but the result
    float* ins[2] = {input.left.data(), input.right.data()};
    float* outs[2] = {out.left.data(), out.right.data()};
    fx->processReplacing(fx, ins, outs, static_cast<VstInt32>(in.left.size()));
    return out;
}

Stereo Instance::process(const Stereo& in, const Stereo& prior) {
    // The entry takes non-const pointers, so the plug-in gets a copy and the caller's block stays
    // as it was.
    Stereo input = in;
    Stereo out = prior;
    float* ins[2] = {input.left.data(), input.right.data()};
    float* outs[2] = {out.left.data(), out.right.data()};
    fx->process(fx, ins, outs, static_cast<VstInt32>(in.left.size()));
    return out;
}

std::vector<float> Instance::leftOfConstant(std::size_t frames, float value) {
    return processReplacing(Stereo(frames, value)).left;
}

// At -0.25 this gives 1 - 0.25 = 0.75, and at 0.25 it gives 0.25 - 1 = -0.75.
double twoParabolaSine(double x) { return x <= 0 ? 1 - (2 * x + 1) * (2 * x + 1) : (2 * x - 1) * (2 * x - 1) - 1; }

}  // namespace dravelin_test
