// An LV2 plug-in's state as bytes, the same for the same state in any process.
//
// Layout, integers 32-bit little-endian, a text its length then its bytes:
//   "LV2S", version 1
//   the plug-in's URI
//   the URIs the state names (n, then n texts): a URID is written as its
//     1-based place in this table, never as this process's number
//   the control inputs (n, then each: symbol, the value's float bits)
//   the properties the plug-in stored (n, then each: key, type, flags, size,
//     the value's bytes)
// Inside a value, the URIDs an atom holds are written the same way: the types
// of nested atoms, atom:URID values, an object's id, type and keys, a vector
// of URIDs, a sequence's unit. Anything else is copied as it is: a plug-in that
// keeps URIDs inside a chunk of its own is portable only within the process.
// Never touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native/processor/processor.h"

namespace sondrel {

class UridMap;

struct Lv2StateProperty {
    std::uint32_t key = 0, type = 0, flags = 0;  // URIDs of this process
    Bytes value;                                 // its URIDs are this process's too
};

struct Lv2State {
    std::string plugin;
    std::vector<std::pair<std::string, float>> controls;
    std::vector<Lv2StateProperty> properties;
};

// Throws std::bad_alloc.
Bytes write_lv2_state(const Lv2State& state, UridMap& urids);
// "" with *state filled, or what is wrong with the bytes.
std::string read_lv2_state(const Bytes& data, UridMap& urids, Lv2State* state);

}  // namespace sondrel
