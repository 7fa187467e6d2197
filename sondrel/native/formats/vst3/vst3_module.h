// A VST3 module: the bundle's library for this platform, entered once for the
// process, its factory, and the audio-effect classes it offers. Never touches
// Python.
//
// A bundle is a folder NAME.vst3 holding Contents/<arch>-linux/NAME.so; a path
// to the library itself is taken too. The library stays loaded for the life of
// the process. ModuleExit is called at the process's end, the last module
// opened first, for every module none of whose instances is alive then (an
// instance still held, say by an object the interpreter never freed, may still
// call into its module).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vst3/vst3.h"

namespace sondrel {

// Loader messages, one per failure.
extern const char kErrVst3NoLibrary[];    // "VST3 bundle has no library for this platform"
extern const char kErrVst3NotLoaded[];    // "VST3 module could not be loaded"
extern const char kErrVst3NoFactory[];    // "VST3 module has no plug-in factory"
extern const char kErrVst3EntryFailed[];  // "VST3 module refused to start"
extern const char kErrVst3NoEffect[];     // "VST3 module has no audio effect class"
// "VST3 module has several audio effect classes: choose one by name or class id"
extern const char kErrVst3SeveralEffects[];
extern const char kErrVst3NoSuchClass[];  // "VST3 module has no audio effect class of that name or class id"

// One class of the factory, as PClassInfo2/W tell it where the factory has them.
struct Vst3Class {
    vst3::Uid cid;
    std::string name, category, sub_categories, vendor, version, sdk_version;
    std::int32_t cardinality = 0;
};

// The class id as 32 upper-case hexadecimal digits, as a bundle's moduleinfo writes it.
std::string class_id_text(const vst3::Uid& cid);

// Which audio-effect class of a module to instantiate: by name or by class id
// (32 hexadecimal digits, any case), or, both empty, its only one.
struct Vst3Choice {
    std::string name, class_id;
};

class Vst3Module {
public:
    // The module of path, loaded and entered the first time; null with *error
    // set to a message above and *detail, if given, to the platform's reason.
    static std::shared_ptr<Vst3Module> open(const std::string& path, const char** error,
                                            std::string* detail = nullptr);

    const std::string& library_path() const { return library_; }
    vst3::IPluginFactory* factory() const { return factory_; }
    const std::string& factory_vendor() const { return vendor_; }
    // Every class of the factory, in its order.
    const std::vector<Vst3Class>& classes() const { return classes_; }
    // The chosen audio-effect class, or null with *error set.
    const Vst3Class* choose(const Vst3Choice& choice, const char** error) const;

    // Instances alive: a module with any keeps out of ModuleExit.
    void instance_made() { ++instances_; }
    void instance_ended() { --instances_; }

private:
    friend void exit_vst3_module();
    Vst3Module() = default;

    std::string library_;
    void* handle_ = nullptr;
    vst3::IPluginFactory* factory_ = nullptr;
    vst3::ModuleExitProc exit_ = nullptr;
    std::string vendor_;
    std::vector<Vst3Class> classes_;
    std::atomic<int> instances_{0};
};

}  // namespace sondrel
