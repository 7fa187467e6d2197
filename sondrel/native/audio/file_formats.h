// The sound-file formats written by name and by extension, and the encoding
// each one gets when none is named: the one that keeps the data given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sondrel {

// The kind of values handed to a writer (or wanted from a reader).
enum class SampleType { float32, float64, int16, int32 };
inline std::size_t sample_bytes(SampleType type) {
    return type == SampleType::float64 ? 8 : type == SampleType::int16 ? 2 : 4;
}

// libsndfile's major format for a file name's extension (".wav", any case),
// or 0 when no format writes it.
int format_for_extension(std::string_view path);
// libsndfile's major format by its name ("WAV", "FLAC", any case), or 0.
int format_by_name(std::string_view name);
// libsndfile's subtype by its name ("PCM_24", "FLOAT", any case), or 0.
int subtype_by_name(std::string_view name);
// The subtype that keeps values of `type` in `format` written at path: floats
// stay floats where the format holds them, FLAC takes 24 bits (16 for int16
// values), Ogg Vorbis, or Opus for a ".opus" file.
int default_subtype(std::string_view path, int format, SampleType type);
// Whether the subtype stores whole numbers, so that values outside -1..1 clip.
bool subtype_clips(int subtype);
// The extensions and format names known, for messages: ".wav .flac ...".
const std::string& known_extensions();
const std::string& known_formats();
const std::string& known_subtypes();

}  // namespace sondrel
