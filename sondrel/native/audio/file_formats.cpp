/*
 * Turns file extensions and names into libsndfile codes and picks an encoding that suits the
 * values to be written. Name searches share one case-blind lookup over fixed tables, which answers
 * 0 for an unknown name. The major format found for a path can go to default_subtype with that
 * same path, because Ogg needs the extension again to choose its codec. The lists of known names
 * are joined from the same tables, so a new entry shows up in both.
 */
#include "native/audio/file_formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace sondrel {
namespace {

struct Named {
    const char* name;
    int value;  // cppcheck-suppress unusedStructMember ; read through find_if's result
};

// By extension: the formats a sound file is commonly named for.
constexpr Named kExtensions[] = {
    {".wav", SF_FORMAT_WAV},   {".flac", SF_FORMAT_FLAC}, {".aif", SF_FORMAT_AIFF},  {".aiff", SF_FORMAT_AIFF},
    {".aifc", SF_FORMAT_AIFF}, {".ogg", SF_FORMAT_OGG},   {".oga", SF_FORMAT_OGG},   {".opus", SF_FORMAT_OGG},
    {".caf", SF_FORMAT_CAF},   {".w64", SF_FORMAT_W64},   {".rf64", SF_FORMAT_RF64}, {".au", SF_FORMAT_AU},
    {".mp3", SF_FORMAT_MPEG},
};

constexpr Named kFormats[] = {
    {"WAV", SF_FORMAT_WAV},   {"FLAC", SF_FORMAT_FLAC}, {"AIFF", SF_FORMAT_AIFF},
    {"OGG", SF_FORMAT_OGG},   {"CAF", SF_FORMAT_CAF},   {"W64", SF_FORMAT_W64},
    {"RF64", SF_FORMAT_RF64}, {"AU", SF_FORMAT_AU},     {"MP3", SF_FORMAT_MPEG},
};

constexpr Named kSubtypes[] = {
    {"PCM_S8", SF_FORMAT_PCM_S8}, {"PCM_U8", SF_FORMAT_PCM_U8}, {"PCM_16", SF_FORMAT_PCM_16},
    {"PCM_24", SF_FORMAT_PCM_24}, {"PCM_32", SF_FORMAT_PCM_32}, {"FLOAT", SF_FORMAT_FLOAT},
    {"DOUBLE", SF_FORMAT_DOUBLE}, {"ULAW", SF_FORMAT_ULAW},     {"ALAW", SF_FORMAT_ALAW},
    {"VORBIS", SF_FORMAT_VORBIS}, {"OPUS", SF_FORMAT_OPUS},     {"MPEG_LAYER_III", SF_FORMAT_MPEG_LAYER_III},
};

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values other than EOF, so bytes above 127 have to pass
    // through unsigned char first.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// 0 can mean "not found" because no table entry has that value; a new entry must keep it so.
template <std::size_t N>
int lookup(const Named (&table)[N], std::string_view name) {
    const auto* found = std::find_if(std::begin(table), std::end(table),
                                     [&](const Named& entry) { return same_text(name, entry.name); });
    return found == std::end(table) ? 0 : found->value;
}

std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    // Cutting off the folder first keeps its dots out of the search: "v1.2/take" has no extension.
    // A leading dot marks a hidden file, so ".wav" alone has none either, while "take.old.wav"
    // gives ".wav".
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : base.substr(dot);
}

bool is_opus(std::string_view path) { return same_text(extension_of(path), ".opus"); }

template <std::size_t N>
std::string joined(const Named (&table)[N]) {
    std::string out;
    for (const Named& entry : table) out += (out.empty() ? "" : " ") + std::string(entry.name);
    return out;
}

}  // namespace

int format_for_extension(std::string_view path) { return lookup(kExtensions, extension_of(path)); }

int format_by_name(std::string_view name) { return lookup(kFormats, name); }

int subtype_by_name(std::string_view name) { return lookup(kSubtypes, name); }

int default_subtype(std::string_view path, int format, SampleType type) {
    const bool wide = type == SampleType::float64;
    const bool floats = type == SampleType::float32 || wide;
    switch (format) {
    // libsndfile's FLAC takes whole numbers of up to 24 bits, so float and int32 values both end
    // up as PCM_24.
    case SF_FORMAT_FLAC: return type == SampleType::int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
    // Both Ogg codecs share one major format, so only the path tells them apart: "take.OPUS" gets
    // Opus, "take.ogg" Vorbis.
    case SF_FORMAT_OGG: return is_opus(path) ? SF_FORMAT_OPUS : SF_FORMAT_VORBIS;
    case SF_FORMAT_MPEG: return SF_FORMAT_MPEG_LAYER_III;
    default:
        if (floats) return wide ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
        return type == SampleType::int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_32;
    }
}

// Expects the subtype bits alone. A full format such as SF_FORMAT_WAV | SF_FORMAT_FLOAT matches no
// case and would count as clipping.
bool subtype_clips(int subtype) {
    switch (subtype) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_III: return false;
    default: return true;
    }
}

const std::string& known_extensions() {
    // Built on the first call, once even when several threads arrive together, and the returned
    // reference stays valid afterwards.
    static const std::string names = joined(kExtensions);
    return names;
}

const std::string& known_formats() {
    static const std::string names = joined(kFormats);
    return names;
}

const std::string& known_subtypes() {
    static const std::string names = joined(kSubtypes);
    return names;
}

}  // namespace sondrel
