/*
 * Loads the installed LV2 descriptions through lilv, finds plug-ins in them by URI or bundle
 * folder, and numbers URIs for the whole process. Lv2World::get() builds the one world, whose
 * constructor loads the descriptions and then makes the nodes. find() looks in that model, or goes
 * through find_in_bundle() and bundle_plugins(), which may load a further bundle into it. Callers
 * hold the world's mutex around these lookups, while UridMap locks a mutex of its own, so mapping
 * a URI does not wait for a lookup.
 */
#include "native/formats/lv2/lv2_world.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace sondrel {

UridMap::UridMap() {
    // Both features carry this object's address, so the table has to stay where it was made.
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<UridMap*>(handle)->map(uri); };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
        return static_cast<UridMap*>(handle)->unmap(urid);
    };
}

LV2_URID UridMap::map(const char* uri) {
    if (!uri) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = ids_.find(uri);
    if (found != ids_.end()) return found->second;
    uris_.emplace_back(uri);
    // The size after adding is the new number: the first URI gets 1, the second 2. No URI gets 0,
    // which is the answer to a null one.
    auto id = static_cast<LV2_URID>(uris_.size());
    ids_.emplace(uris_.back(), id);
    return id;
}

const char* UridMap::unmap(LV2_URID urid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 and numbers not handed out yet give null. The pointer outlives the lock because a deque
    // growing at its end moves no element, and no string in it is changed.
    return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

Lv2World& Lv2World::get() {
    static Lv2World the_world;  // C++ starts a function's static once, other callers waiting
    return the_world;
}

Lv2World::Lv2World() : world_(lilv_world_new()) {
    lilv_world_load_all(world_);
    auto uri = [this](const char* text) { return lilv_new_uri(world_, text); };
    // Filled by position, so the order here has to be the one in which Lv2Nodes declares its
    // members. They share one type: two entries swapped would still compile.
    nodes_ = Lv2Nodes{uri(LV2_CORE__AudioPort),
                      uri(LV2_CORE__ControlPort),
                      uri(LV2_CORE__CVPort),
                      uri(LV2_ATOM__AtomPort),
                      uri(LV2_CORE__InputPort),
                      uri(LV2_CORE__OutputPort),
                      uri(LV2_CORE__connectionOptional),
                      uri(LV2_PORT_PROPS__logarithmic),
                      uri(LV2_CORE__integer),
                      uri(LV2_CORE__enumeration),
                      uri(LV2_CORE__toggled),
                      uri(LV2_CORE__inPlaceBroken),
                      uri(LV2_UNITS__unit),
                      uri(LV2_UNITS__symbol),
                      uri(LV2_RESIZE_PORT__minimumSize),
                      uri(LV2_MIDI__MidiEvent),
                      uri(LV2_TIME__Position),
                      uri(LV2_OPTIONS__requiredOption),
                      uri(LV2_STATE__state),
                      uri(LILV_NS_RDFS "label"),
                      uri(LV2_CORE__minorVersion),
                      uri(LV2_CORE__microVersion)};
}

const LilvPlugin* Lv2World::find(const std::string& uri, const std::string& bundle, std::string* error) {
    if (!bundle.empty()) return find_in_bundle(uri, bundle, error);
    LilvNode* node = lilv_new_uri(world_, uri.c_str());
    const LilvPlugin* plugin = node ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node) : nullptr;
    lilv_node_free(node);
    if (!plugin) *error = "no LV2 plug-in has the URI " + uri;
    return plugin;
}

bool Lv2World::bundle_plugins(const std::string& bundle, std::vector<const LilvPlugin*>* found,
                              std::string* error) {
    char resolved[PATH_MAX];
    struct stat info;
    if (!realpath(bundle.c_str(), resolved) || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "no LV2 bundle folder at " + bundle;
        return false;
    }
    // Bundle URIs end in a slash and are compared whole below; without it no plug-in would match
    // the folder.
    std::string folder = std::string(resolved) + "/";
    if (stat((folder + "manifest.ttl").c_str(), &info) != 0) {
        *error = "the folder " + bundle + " holds no manifest.ttl: not an LV2 bundle";
        return false;
    }
    LilvNode* bundle_uri = lilv_new_file_uri(world_, nullptr, folder.c_str());
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    // The caller's list may hold plug-ins already, so a match shows as growth, not as a list that
    // is no longer empty.
    const std::size_t before = found->size();
    auto collect = [&] {
        LILV_FOREACH(plugins, i, all) {
            const LilvPlugin* plugin = lilv_plugins_get(all, i);
            if (lilv_node_equals(lilv_plugin_get_bundle_uri(plugin), bundle_uri)) found->push_back(plugin);
        }
    };
    collect();
    // Bundles on the LV2 path are loaded already; loading one twice makes lilv
    // complain of every plug-in in it.
    if (found->size() == before) {
        lilv_world_load_bundle(world_, bundle_uri);
        collect();
    }
    lilv_node_free(bundle_uri);
    // A folder with a manifest but no plug-in is a success here; find_in_bundle() turns it into an
    // error.
    return true;
}

const LilvPlugin* Lv2World::find_in_bundle(const std::string& uri, const std::string& bundle, std::string* error) {
    std::vector<const LilvPlugin*> plugins;
    if (!bundle_plugins(bundle, &plugins, error)) return nullptr;
    const LilvPlugin* plugin = nullptr;
    std::size_t count = 0;
    for (const LilvPlugin* p : plugins) {
        if (!uri.empty() && uri != lilv_node_as_uri(lilv_plugin_get_uri(p))) continue;
        // Counting goes on past the first match so that an ambiguous request is refused: an empty
        // URI and a bundle of two give count 2, hence null and an error, not the first plug-in.
        ++count;
        if (!plugin) plugin = p;
    }
    if (count == 1) return plugin;
    if (count == 0)
        *error = uri.empty() ? "the LV2 bundle " + bundle + " holds no plug-in"
                             : "the LV2 bundle " + bundle + " holds no plug-in " + uri;
    else
        *error = "the LV2 bundle " + bundle + " holds " + std::to_string(count) + " plug-ins: name one by its URI";
    return nullptr;
}

}  // namespace sondrel
