// An LV2 plug-in's ports as its description declares them, and how a control
// input is shown as a parameter: normalised 0..1 over its range, its steps, its
// unit and scale points. Never touches Python.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sondrel {

struct Lv2Nodes;

enum class Lv2PortKind { audio, control, cv, atom, unknown };

struct Lv2Port {
    std::uint32_t index = 0;
    Lv2PortKind kind = Lv2PortKind::unknown;
    bool output = false, optional = false;
    std::string symbol, name, unit;  // unit: the unit's symbol ("dB"), "" without one
    float min = 0.0f, max = 1.0f, def = 0.0f;
    bool logarithmic = false, integer = false, enumeration = false, toggled = false;
    std::vector<std::pair<float, std::string>> points;  // scale points by value
    std::uint32_t atom_size = 0;                        // rsz:minimumSize, 0: not said
    bool midi = false, time = false;                    // an atom port taking MIDI, time:Position
};

// Every port, in index order. Called with the world's lock held.
std::vector<Lv2Port> describe_ports(const LilvPlugin* plugin, const Lv2Nodes& nodes);

// A control input as a parameter.
std::int32_t port_steps(const Lv2Port& port);
float port_plain(const Lv2Port& port, float normalised);
float port_normalised(const Lv2Port& port, float plain);
// The value with its unit, or the label of the scale point it falls on.
std::string port_display(const Lv2Port& port, float plain);
// A scale point's label (case aside) or a number, its unit after it or not:
// true with the plain value, clamped to the range.
bool port_from_text(const Lv2Port& port, const char* text, float* plain);

}  // namespace sondrel
