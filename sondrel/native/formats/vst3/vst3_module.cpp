/*
 * Opens VST3 modules, once for each library path, and picks an audio effect class from what their
 * factories list. Vst3Module::open finds the library inside a bundle, loads it, runs its entry
 * function, gets the factory, reads the classes and registers the module; choose then works on the
 * classes read. A registered module stays in the registry to the end of the process, when
 * exit_vst3_module ends the modules in reverse order. One mutex guards the registry and the list
 * of opened modules.
 */
#include "native/formats/vst3/vst3_module.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "native/formats/vst3/vst3_host_objects.h"
#include "native/platform/platform_loader.h"

namespace sondrel {

const char kErrVst3NoLibrary[] = "VST3 bundle has no library for this platform";
const char kErrVst3NotLoaded[] = "VST3 module could not be loaded";
const char kErrVst3NoFactory[] = "VST3 module has no plug-in factory";
const char kErrVst3EntryFailed[] = "VST3 module refused to start";
const char kErrVst3NoEffect[] = "VST3 module has no audio effect class";
const char kErrVst3SeveralEffects[] =
    "VST3 module has several audio effect classes: choose one by name or class id";
const char kErrVst3NoSuchClass[] = "VST3 module has no audio effect class of that name or class id";

namespace {

// The bundle's folder of libraries for the machine this was built for.
#if defined(__x86_64__)
constexpr char kArchFolder[] = "x86_64-linux";
#elif defined(__aarch64__)
constexpr char kArchFolder[] = "aarch64-linux";
#elif defined(__i386__)
constexpr char kArchFolder[] = "i386-linux";
#else
constexpr char kArchFolder[] = "unknown-linux";
#endif

// A path that cannot be examined counts as no folder; a link to a folder counts as one, since stat
// follows links.
bool is_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// NAME.so inside the bundle for a folder; the path itself for anything else.
std::string library_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!is_folder(path)) return path;
    // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole path is the
    // name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string suffix = ".vst3";
    // A folder named just ".vst3" keeps its name, as cutting it would leave none.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    // On x86_64, "/p/Gain.vst3/" becomes "/p/Gain.vst3/Contents/x86_64-linux/Gain.so".
    return path + "/Contents/" + kArchFolder + "/" + name + ".so";
}

// A fixed-size text field up to its first zero.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Held through the whole of open, so two threads asking for one library cannot both load and start
// it.
std::mutex registry_mutex;
// Every module opened, by library path; never unloaded.
std::map<std::string, std::shared_ptr<Vst3Module>>& registry() {
    // Never deleted, so it does not end before the handlers that run at exit.
    static auto* const modules = new std::map<std::string, std::shared_ptr<Vst3Module>>;
    return *modules;
}
// The same, in the order they were opened, until each is told it ends.
std::vector<Vst3Module*>& opened() {
    static auto* const modules = new std::vector<Vst3Module*>;
    return *modules;
}

// Reads each class through the newest factory interface that answers for it: the Unicode form,
// then the second, then the plain one. The choice is made class by class, so one list may mix
// them.
std::vector<Vst3Class> read_classes(vst3::IPluginFactory* factory) {
    vst3::IPluginFactory2* factory2 = nullptr;
    vst3::IPluginFactory3* factory3 = nullptr;
    // The pointer is nulled again on failure, whatever the call left in it, because it is tested
    // and released below.
    if (factory->queryInterface(vst3::tuid(vst3::kIPluginFactory3Iid), reinterpret_cast<void**>(&factory3)) !=
        vst3::kResultOk)
        factory3 = nullptr;
    if (factory->queryInterface(vst3::tuid(vst3::kIPluginFactory2Iid), reinterpret_cast<void**>(&factory2)) !=
        vst3::kResultOk)
        factory2 = nullptr;
    std::vector<Vst3Class> classes;
    vst3::int32 count = factory->countClasses();
    for (vst3::int32 i = 0; i < count; ++i) {
        Vst3Class entry;
        vst3::PClassInfoW wide;
        vst3::PClassInfo2 info2;
        vst3::PClassInfo info;
        // Zeroed so that a text field the factory leaves unwritten reads as empty.
        std::memset(&wide, 0, sizeof wide);
        std::memset(&info2, 0, sizeof info2);
        std::memset(&info, 0, sizeof info);
        if (factory3 && factory3->getClassInfoUnicode(i, &wide) == vst3::kResultOk) {
            std::memcpy(entry.cid.bytes, wide.cid, 16);
            entry.cardinality = wide.cardinality;
            entry.category = field(wide.category, sizeof wide.category);
            entry.name = utf8_of(wide.name, 64);
            entry.sub_categories = field(wide.subCategories, sizeof wide.subCategories);
            entry.vendor = utf8_of(wide.vendor, 64);
            entry.version = utf8_of(wide.version, 64);
            entry.sdk_version = utf8_of(wide.sdkVersion, 64);
        } else if (factory2 && factory2->getClassInfo2(i, &info2) == vst3::kResultOk) {
            std::memcpy(entry.cid.bytes, info2.cid, 16);
            entry.cardinality = info2.cardinality;
            entry.category = field(info2.category, sizeof info2.category);
            entry.name = field(info2.name, sizeof info2.name);
            entry.sub_categories = field(info2.subCategories, sizeof info2.subCategories);
            entry.vendor = field(info2.vendor, sizeof info2.vendor);
            entry.version = field(info2.version, sizeof info2.version);
            entry.sdk_version = field(info2.sdkVersion, sizeof info2.sdkVersion);
        } else if (factory->getClassInfo(i, &info) == vst3::kResultOk) {
            // The plain form is read only for id, cardinality, category and name; the other texts
            // stay empty.
            std::memcpy(entry.cid.bytes, info.cid, 16);
            entry.cardinality = info.cardinality;
            entry.category = field(info.category, sizeof info.category);
            entry.name = field(info.name, sizeof info.name);
        } else {
            // A class that answers to no form is left out, so a position in the result may differ
            // from the factory's own index.
            continue;
        }
        classes.push_back(std::move(entry));
    }
    // Gives back the references queryInterface added; the caller's own reference to the factory
    // stays.
    if (factory3) factory3->release();
    if (factory2) factory2->release();
    return classes;
}

}  // namespace

// At the process's end, once for each module, the last opened first: a module
// without a live instance is told it ends. Each is registered with atexit just
// after the module started, so that it runs before the destructors of what the
// module made as it started (registered before it).
void exit_vst3_module() {
    std::lock_guard<std::mutex> hold(registry_mutex);
    if (opened().empty()) return;
    Vst3Module& module = *opened().back();
    // Taken off the list before the instance check, so a module still in use is passed over for
    // good and the next call goes on to the one opened before it.
    opened().pop_back();
    if (module.instances_.load() != 0) return;
    // The factory is released before the exit function, after which the module's code should no
    // longer be called.
    module.factory_->release();
    if (module.exit_) module.exit_();
}

// Gives 32 upper-case digits in the order of the bytes, the high half first: 0x3F becomes "3F".
std::string class_id_text(const vst3::Uid& cid) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : cid.bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::shared_ptr<Vst3Module> Vst3Module::open(const std::string& path, const char** error, std::string* detail) {
    std::string library = library_of(path);
    std::lock_guard<std::mutex> hold(registry_mutex);
    auto found = registry().find(library);
    // The key is the resolved library path, so a bundle named with or without a trailing slash
    // finds the same module.
    if (found != registry().end()) return found->second;

    struct stat library_file;
    // Only a bundle is tested for its library here; a path that is no folder goes to the loader,
    // whose failure is reported as not loaded.
    if (is_folder(path) && stat(library.c_str(), &library_file) != 0) {
        *error = kErrVst3NoLibrary;
        return nullptr;
    }
    void* handle = platform::library_open(library.c_str(), detail);
    if (!handle) {
        *error = kErrVst3NotLoaded;
        return nullptr;
    }
    // Entry and exit functions are optional, and each is called only if found; the factory
    // function is required.
    auto entry = reinterpret_cast<vst3::ModuleEntryProc>(platform::library_symbol(handle, vst3::kModuleEntryName));
    auto exit = reinterpret_cast<vst3::ModuleExitProc>(platform::library_symbol(handle, vst3::kModuleExitName));
    auto get_factory = reinterpret_cast<vst3::GetFactoryProc>(
        platform::library_symbol(handle, vst3::kGetFactoryName));
    if (!get_factory) {
        *error = kErrVst3NoFactory;
        return nullptr;  // the library stays loaded, as every one the host opened does
    }
    // A refused start registers nothing, so a later open of the same path tries again from the
    // beginning.
    if (entry && !entry(handle)) {
        *error = kErrVst3EntryFailed;
        return nullptr;
    }
    vst3::IPluginFactory* made = get_factory();
    if (!made) {
        // The module has started by now, so it is told it ends before the failure is reported.
        if (exit) exit();
        *error = kErrVst3NoFactory;
        return nullptr;
    }
    std::shared_ptr<Vst3Module> module(new Vst3Module);
    module->library_ = library;
    module->handle_ = handle;
    module->factory_ = made;
    module->exit_ = exit;
    vst3::PFactoryInfo info;
    std::memset(&info, 0, sizeof info);
    if (made->getFactoryInfo(&info) == vst3::kResultOk) module->vendor_ = field(info.vendor, sizeof info.vendor);
    module->classes_ = read_classes(made);
    vst3::IPluginFactory3* factory3 = nullptr;
    if (made->queryInterface(vst3::tuid(vst3::kIPluginFactory3Iid), reinterpret_cast<void**>(&factory3)) ==
        vst3::kResultOk) {
        // The module may keep this pointer, since the host application is never destroyed; the
        // factory reference is needed only for the call.
        factory3->setHostContext(host_application());
        factory3->release();
    }
    registry().emplace(library, module);
    // A plain pointer is enough, as the registry's shared one keeps the module alive.
    opened().push_back(module.get());
    // Registered once for each module, matching the handler, which takes one module off the list
    // each time it runs.
    std::atexit(exit_vst3_module);
    return module;
}

// Picks among the audio effect classes only. The result points into classes_, so it is valid only
// as long as the module.
const Vst3Class* Vst3Module::choose(const Vst3Choice& choice, const char** error) const {
    std::vector<const Vst3Class*> effects;
    for (const Vst3Class& entry : classes_)
        if (entry.category == vst3::kVstAudioEffectClass) effects.push_back(&entry);
    if (effects.empty()) {
        *error = kErrVst3NoEffect;
        return nullptr;
    }
    // Without a name or id a single effect class is taken; with several, the caller has to choose.
    if (choice.name.empty() && choice.class_id.empty()) {
        if (effects.size() == 1) return effects[0];
        *error = kErrVst3SeveralEffects;
        return nullptr;
    }
    for (const Vst3Class* entry : effects) {
        // An empty criterion matches every class, and when both are given both must match. Class
        // ids compare without regard to case, names exactly.
        bool id_matches = choice.class_id.empty() ||
                          strcasecmp(class_id_text(entry->cid).c_str(), choice.class_id.c_str()) == 0;
        bool name_matches = choice.name.empty() || entry->name == choice.name;
        // Among several matches the first in the factory's order wins.
        if (id_matches && name_matches) return entry;
    }
    *error = kErrVst3NoSuchClass;
    return nullptr;
}

}  // namespace sondrel
