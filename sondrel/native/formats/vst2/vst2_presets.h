// Plug-in state as bytes, and the preset files hosts exchange: a .fxp file holds
// one program, a .fxb file the bank, both big-endian in the published layout.
// Only dispatcher calls reach the plug-in, so a proxy of it works alike.
// Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vst/vst2.h"

namespace sondrel {

using Bytes = std::vector<unsigned char>;

// The plug-in's whole state: its bank chunk where it keeps its state in chunks
// (effFlagsProgramChunks), else its current program and parameter values.
// These functions throw std::bad_alloc when memory runs out.
Bytes vst_get_state(AEffect* effect);
// Restores what vst_get_state returned; returns "" or what is wrong with data
// (the plug-in is not touched then).
std::string vst_set_state(AEffect* effect, const Bytes& data);

// The contents of a .fxp file (the current program) and of a .fxb file (the bank).
Bytes vst_program_file(AEffect* effect);
Bytes vst_bank_file(AEffect* effect);
// Checks a .fxp or .fxb file's contents against the plug-in, then loads them;
// returns "" or what is wrong (the plug-in is not touched then).
std::string vst_load_preset(AEffect* effect, const Bytes& file);

// No preset file longer than this is read or loaded: the message says so.
constexpr std::size_t kMaxPresetBytes = std::size_t{256} << 20;
extern const char kErrPresetTooLarge[];

// Whole files; false with errno set on failure, EFBIG for a file longer than limit.
bool vst_read_file(const char* path, Bytes& out, std::size_t limit = SIZE_MAX);
bool vst_write_file(const char* path, const Bytes& data);

}  // namespace sondrel
