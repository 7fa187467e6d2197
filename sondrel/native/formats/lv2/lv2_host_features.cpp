/*
 * Builds the array of LV2 features a plug-in instance is given and keeps the data they point to.
 * The constructor fills the options and the feature table once; set_options then changes the
 * option values in place and picks the features handed out, so it has to run before features() is
 * read for a new instance. The state path callbacks reach this object through their handle and
 * share one private folder, made on first need and removed with the object.
 */
#include "native/formats/lv2/lv2_host_features.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "native/formats/lv2/lv2_worker.h"
#include "native/formats/lv2/lv2_world.h"

namespace sondrel {

namespace {

// Features a plug-in may require that ask nothing of the host's data: it
// runs plug-ins on the audio side without blocking, and copies in-place
// inputs itself.
const char* const kPromises[] = {LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken, LV2_CORE__isLive};

// Allocated with malloc because the free_path callback hands it to std::free; null when there is
// no memory.
char* copy_text(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A plug-in's log lines are dropped: no method of a processor prints.
int quiet_vprintf(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }
int quiet_printf(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }

}  // namespace

Lv2HostFeatures::Lv2HostFeatures(UridMap& urids, Lv2Worker& worker) {
    LV2_URID atom_int = urids.map(LV2_ATOM__Int), atom_float = urids.map(LV2_ATOM__Float);
    // The entry keeps the member's address, so set_options can change a value without touching
    // options_. The size 4 fits the float and the 32-bit integers alike.
    auto option = [&](const char* key, LV2_URID type, const void* value) {
        options_.push_back({LV2_OPTIONS_INSTANCE, 0, urids.map(key), 4, type, value});
    };
    option(LV2_PARAMETERS__sampleRate, atom_float, &rate_);
    option(LV2_BUF_SIZE__minBlockLength, atom_int, &min_block_);
    option(LV2_BUF_SIZE__maxBlockLength, atom_int, &max_block_);
    option(LV2_BUF_SIZE__nominalBlockLength, atom_int, &nominal_block_);
    option(LV2_BUF_SIZE__sequenceSize, atom_int, &sequence_bytes_);
    // A zeroed entry ends the array; offers_option refuses key 0 so that this entry never matches.
    options_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

    log_.handle = this;
    log_.printf = quiet_printf;
    log_.vprintf = quiet_vprintf;
    map_path_.handle = this;
    map_path_.abstract_path = [](LV2_State_Map_Path_Handle h, const char* path) {
        return static_cast<Lv2HostFeatures*>(h)->abstract_path(path);
    };
    map_path_.absolute_path = [](LV2_State_Map_Path_Handle h, const char* path) {
        return static_cast<Lv2HostFeatures*>(h)->absolute_path(path);
    };
    make_path_.handle = this;
    make_path_.path = [](LV2_State_Make_Path_Handle h, const char* path) {
        return static_cast<Lv2HostFeatures*>(h)->make_path(path);
    };
    free_path_.handle = this;
    free_path_.free_path = [](LV2_State_Free_Path_Handle, char* path) { std::free(path); };

    // Has to follow the last push to options_, since growing that vector would move the array
    // options_.data() points to.
    feature_list_ = {
        {LV2_URID__map, urids.map_feature()},
        {LV2_URID__unmap, urids.unmap_feature()},
        {LV2_OPTIONS__options, options_.data()},
        {LV2_BUF_SIZE__boundedBlockLength, nullptr},
        {LV2_LOG__log, &log_},
        {LV2_WORKER__schedule, worker.schedule_feature()},
        {LV2_STATE__loadDefaultState, nullptr},
        {LV2_STATE__mapPath, &map_path_},
        {LV2_STATE__makePath, &make_path_},
        {LV2_STATE__freePath, &free_path_},
        // Offered only to a plug-in that requires them, which then runs in blocks of its own.
        {LV2_BUF_SIZE__fixedBlockLength, nullptr},
        {LV2_BUF_SIZE__powerOf2BlockLength, nullptr},
    };
    set_options(rate_, 0, 0, false);
}

bool Lv2HostFeatures::block_rule(const std::string& uri) {
    return uri == LV2_BUF_SIZE__fixedBlockLength || uri == LV2_BUF_SIZE__powerOf2BlockLength;
}

Lv2HostFeatures::~Lv2HostFeatures() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Searches the whole table, fixed-block features included, even while features() leaves those out:
// load asks here before it knows whether fixed blocks are needed.
bool Lv2HostFeatures::offers_feature(const std::string& uri) const {
    auto named = [&](const char* promise) { return uri == promise; };
    return std::any_of(std::begin(kPromises), std::end(kPromises), named) ||
           std::any_of(feature_list_.begin(), feature_list_.end(),
                       [&](const LV2_Feature& feature) { return uri == feature.URI; });
}

bool Lv2HostFeatures::offers_option(std::uint32_t key) const {
    return key != 0 && std::any_of(options_.begin(), options_.end(),
                                   [&](const LV2_Options_Option& option) { return option.key == key; });
}

// For 512 frames, fixed blocks give a minimum, nominal and maximum length of 512; otherwise the
// minimum is 1. features_ holds pointers into feature_list_, which must therefore not change after
// the constructor.
void Lv2HostFeatures::set_options(float rate, std::int32_t largest_block, std::int32_t sequence_bytes,
                                  bool fixed_blocks) {
    rate_ = rate;
    max_block_ = nominal_block_ = largest_block;
    min_block_ = fixed_blocks ? largest_block : 1;
    sequence_bytes_ = sequence_bytes;
    features_.clear();
    for (const auto& feature : feature_list_)
        if (fixed_blocks || !block_rule(feature.URI)) features_.push_back(&feature);
    features_.push_back(nullptr);
}

std::string Lv2HostFeatures::folder() {
    if (folder_.empty()) {
        std::error_code error;
        std::string base = std::filesystem::temp_directory_path(error).string();
        if (error) base = "/tmp";
        std::string pattern = base + "/sondrel-lv2-XXXXXX";
        // mkdtemp writes the name it chose over the X's in pattern. On failure folder_ stays empty
        // and the next call tries again.
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    return folder_;
}

char* Lv2HostFeatures::abstract_path(const char* absolute) {
    // The slash at the end keeps a sibling folder with a longer name from matching. folder() runs
    // first, so folder_ is settled before the test; were it empty, inside would be "/" and match
    // every absolute path.
    std::string inside = folder() + "/";
    if (folder_.empty() || std::strncmp(absolute, inside.c_str(), inside.size()) != 0) return copy_text(absolute);
    return copy_text(absolute + inside.size());
}

char* Lv2HostFeatures::absolute_path(const char* abstract) {
    if (abstract[0] == '/' || folder().empty()) return copy_text(abstract);
    return copy_text(folder_ + "/" + abstract);
}

// Makes the folders above the path but not the file itself. A failure to make them is ignored and
// the path is still returned, for the plug-in to free through free_path.
char* Lv2HostFeatures::make_path(const char* path) {
    char* absolute = absolute_path(path);
    if (absolute) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(absolute).parent_path(), ignored);
    }
    return absolute;
}

}  // namespace sondrel
