// What this host offers an LV2 plug-in instance: the URID map, its options
// (rate, block lengths, sequence size), bounded block lengths (fixed and power
// of two ones to a plug-in that requires them), a quiet log, the worker,
// state's default loading and its paths in a private folder. Never touches
// Python.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sondrel {

class Lv2Worker;
class UridMap;

class Lv2HostFeatures {
public:
    Lv2HostFeatures(UridMap& urids, Lv2Worker& worker);
    ~Lv2HostFeatures();
    Lv2HostFeatures(const Lv2HostFeatures&) = delete;
    Lv2HostFeatures& operator=(const Lv2HostFeatures&) = delete;

    // Whether a plug-in requiring this feature or this option can have it.
    bool offers_feature(const std::string& uri) const;
    bool offers_option(std::uint32_t key) const;

    // Whether the feature promises every run the same length, or a power of two.
    static bool block_rule(const std::string& uri);
    // Before an instance is made: the options it reads then. With fixed
    // blocks every run is largest_block frames, a power of two, and the
    // features that promise it are offered.
    void set_options(float rate, std::int32_t largest_block, std::int32_t sequence_bytes, bool fixed_blocks);
    // Null-terminated, for instantiate and for state's save and restore.
    const LV2_Feature* const * features() const { return features_.data(); }

private:
    std::string folder();  // the private folder, made on first use ("" if it cannot be)
    char* abstract_path(const char* absolute);
    char* absolute_path(const char* abstract);
    char* make_path(const char* path);

    float rate_ = 44100.0f;
    std::int32_t min_block_ = 1, max_block_ = 0, nominal_block_ = 0, sequence_bytes_ = 0;
    std::vector<LV2_Options_Option> options_;
    LV2_Log_Log log_;
    LV2_State_Map_Path map_path_;
    LV2_State_Make_Path make_path_;
    LV2_State_Free_Path free_path_;
    std::vector<LV2_Feature> feature_list_;
    std::vector<const LV2_Feature*> features_;
    std::string folder_;
};

}  // namespace sondrel
