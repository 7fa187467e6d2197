// The LV2 world of the process: every installed plug-in's description, read
// once on first use (from LV2_PATH, or the default folders when it is unset),
// the bundles loaded by path since, and the one URID table all instances and
// their threads share. Never touches Python.
#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sondrel {

// URIs as numbers for the whole process, so that instances agree on them. A
// plug-in maps from any of its threads; the table only grows, and an unmapped
// URI stays valid to the end of the process.
class UridMap {
public:
    UridMap();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid);
    LV2_URID_Map* map_feature() { return &map_; }
    LV2_URID_Unmap* unmap_feature() { return &unmap_; }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, LV2_URID> ids_;
    std::deque<std::string> uris_;  // URID n is uris_[n - 1]; a deque keeps each in place
    LV2_URID_Map map_;
    LV2_URID_Unmap unmap_;
};

// The description's words the host asks about, made once.
struct Lv2Nodes {
    LilvNode *audio_port, *control_port, *cv_port, *atom_port, *input_port, *output_port;
    LilvNode *connection_optional, *logarithmic, *integer, *enumeration, *toggled, *in_place_broken;
    LilvNode *unit, *unit_symbol, *minimum_size, *midi_event, *time_position, *required_option;
    LilvNode *state_state, *rdfs_label, *minor_version, *micro_version;
};

class Lv2World {
public:
    // Started on the first call, once, whichever thread comes first.
    static Lv2World& get();
    Lv2World(const Lv2World&) = delete;
    Lv2World& operator=(const Lv2World&) = delete;

    // Held around every use of world() and of the plug-ins it describes:
    // lilv's model is one shared structure that loading a bundle changes.
    std::mutex& mutex() { return mutex_; }
    LilvWorld* world() { return world_; }
    const Lv2Nodes& nodes() const { return nodes_; }
    UridMap& urids() { return urids_; }

    // The plug-in of that URI; with a bundle path, the one in that bundle (the
    // URI may be empty when the bundle holds just one). Null with *error saying
    // why, naming the URI or the bundle. Called with mutex() held.
    const LilvPlugin* find(const std::string& uri, const std::string& bundle, std::string* error);

    // Adds the plug-ins of the bundle folder to *found, loading it when it is
    // not on the LV2 path; false with *error set when the folder is no bundle.
    // Called with mutex() held.
    bool bundle_plugins(const std::string& bundle, std::vector<const LilvPlugin*>* found, std::string* error);

private:
    Lv2World();
    const LilvPlugin* find_in_bundle(const std::string& uri, const std::string& bundle, std::string* error);

    std::mutex mutex_;
    LilvWorld* world_;
    Lv2Nodes nodes_;
    UridMap urids_;
};

}  // namespace sondrel
