/*
 * Reads a plug-in's ports from its lilv description into plain structs, then converts control
 * values between plain, normalised 0..1 and text. describe_ports puts the ranges in order and
 * sorts the scale points, and the conversions rely on both. port_steps, port_plain and
 * port_normalised test toggled, then enumeration, then integer or continuous, and this order has
 * to stay the same in all three for a step to map back to itself.
 */
#include "native/formats/lv2/lv2_ports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "native/formats/lv2/lv2_world.h"

namespace sondrel {

namespace {

// Copies the text and leaves the node to its owner; a null node gives "".
std::string node_text(const LilvNode* node) {
    return node && lilv_node_as_string(node) ? lilv_node_as_string(node) : "";
}

// The unit's symbol, whether the unit is one of the LV2 units or written
// inline as a blank node.
std::string unit_symbol(const LilvPlugin* plugin, const LilvPort* port, const Lv2Nodes& nodes) {
    LilvNodes* units = lilv_port_get_value(plugin, port, nodes.unit);
    std::string symbol;
    if (units && lilv_nodes_size(units) > 0) {
        LilvWorld* world = Lv2World::get().world();
        // The unit node is the subject of this lookup and belongs to units, so units is freed
        // after it. The text node is the caller's to free.
        LilvNode* text = lilv_world_get(world, lilv_nodes_get_first(units), nodes.unit_symbol, nullptr);
        symbol = node_text(text);
        lilv_node_free(text);
    }
    lilv_nodes_free(units);
    return symbol;
}

// A logarithmic scale needs a ratio of positive ends; a port declared logarithmic over a range
// from 0 or below is treated as linear.
bool log_scale(const Lv2Port& port) { return port.logarithmic && port.min > 0.0f && port.max > port.min; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<Lv2Port> describe_ports(const LilvPlugin* plugin, const Lv2Nodes& nodes) {
    std::uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(count), maxs(count), defs(count);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    std::vector<Lv2Port> ports(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const LilvPort* lilv_port = lilv_plugin_get_port_by_index(plugin, i);
        Lv2Port& port = ports[i];
        port.index = i;
        auto is = [&](const LilvNode* kind) { return lilv_port_is_a(plugin, lilv_port, kind); };
        auto has = [&](const LilvNode* property) { return lilv_port_has_property(plugin, lilv_port, property); };
        // The first kind that matches counts, in this order.
        port.kind = is(nodes.audio_port)     ? Lv2PortKind::audio
                    : is(nodes.control_port) ? Lv2PortKind::control
                    : is(nodes.cv_port)      ? Lv2PortKind::cv
                    : is(nodes.atom_port)    ? Lv2PortKind::atom
                                             : Lv2PortKind::unknown;
        port.output = is(nodes.output_port);
        port.optional = has(nodes.connection_optional);
        port.symbol = node_text(lilv_port_get_symbol(plugin, lilv_port));
        // lilv hands over the name as a new node, which is freed here, while the symbol stays
        // lilv's own.
        LilvNode* name = lilv_port_get_name(plugin, lilv_port);
        port.name = name ? node_text(name) : port.symbol;
        lilv_node_free(name);
        port.unit = unit_symbol(plugin, lilv_port, nodes);
        port.logarithmic = has(nodes.logarithmic);
        port.integer = has(nodes.integer);
        port.enumeration = has(nodes.enumeration);
        port.toggled = has(nodes.toggled);
        // A range the description leaves out is 0..1; a default, the minimum.
        port.min = std::isnan(mins[i]) ? 0.0f : mins[i];
        // With no maximum given, a minimum of -3 gives -3..1 and a minimum of 5 gives 5..5.
        port.max = std::isnan(maxs[i]) ? std::max(1.0f, port.min) : maxs[i];
        // A maximum of -6 without a minimum arrives as 0..-6 and becomes -6..0. The clamp of the
        // default needs the ends in order.
        if (port.max < port.min) std::swap(port.min, port.max);
        port.def = std::isnan(defs[i]) ? port.min : std::clamp(defs[i], port.min, port.max);
        if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, lilv_port)) {
            LILV_FOREACH(scale_points, p, points) {
                const LilvScalePoint* point = lilv_scale_points_get(points, p);
                const LilvNode* value = lilv_scale_point_get_value(point);
                // A scale point whose value is not a number is left out.
                if (lilv_node_is_float(value) || lilv_node_is_int(value))
                    port.points.emplace_back(lilv_node_as_float(value),
                                             node_text(lilv_scale_point_get_label(point)));
            }
            lilv_scale_points_free(points);
            // The place in this order is the enumeration's step number, in port_plain and
            // port_normalised alike.
            std::sort(port.points.begin(), port.points.end());
        }
        if (LilvNodes* sizes = lilv_port_get_value(plugin, lilv_port, nodes.minimum_size)) {
            if (lilv_nodes_size(sizes) > 0 && lilv_node_is_int(lilv_nodes_get_first(sizes)))
                port.atom_size = static_cast<std::uint32_t>(
                    std::max(0, lilv_node_as_int(lilv_nodes_get_first(sizes))));
            lilv_nodes_free(sizes);
        }
        port.midi = lilv_port_supports_event(plugin, lilv_port, nodes.midi_event);
        port.time = lilv_port_supports_event(plugin, lilv_port, nodes.time_position);
    }
    return ports;
}

// 0 means continuous. An integer port counts the whole numbers inside its range: 0.5..4.2 holds 1
// to 4, so 4 steps. The span is worked out in double, as the full 32-bit range would overflow an
// integer.
std::int32_t port_steps(const Lv2Port& port) {
    if (port.toggled) return 2;
    if (port.enumeration && !port.points.empty()) return static_cast<std::int32_t>(port.points.size());
    if (port.integer) {
        double span = std::floor(static_cast<double>(port.max)) - std::ceil(static_cast<double>(port.min)) + 1.0;
        return span >= 2.0 && span <= 2147483647.0 ? static_cast<std::int32_t>(span) : 0;
    }
    return 0;
}

float port_plain(const Lv2Port& port, float normalised) {
    double v = std::clamp(static_cast<double>(normalised), 0.0, 1.0);
    if (port.toggled) return v >= 0.5 ? port.max : port.min;
    if (port.enumeration && !port.points.empty()) {
        auto last = static_cast<double>(port.points.size() - 1);
        // With four points, 0.4 gives 1.2, which rounds to 1: the second point.
        return port.points[static_cast<std::size_t>(std::lround(v * last))].first;
    }
    double lo = port.min, hi = port.max;
    // On a logarithmic 20..20000, 0.5 gives 20 times the square root of 1000, about 632.
    double plain = log_scale(port) ? lo * std::pow(hi / lo, v) : lo + v * (hi - lo);
    // Rounding alone could leave the range: at the bottom of 0.2..4.2 it gives 0, which is lifted
    // to 1.
    if (port.integer) plain = std::clamp(std::round(plain), std::ceil(lo), std::floor(hi));
    return static_cast<float>(std::clamp(plain, lo, hi));
}

float port_normalised(const Lv2Port& port, float plain) {
    double lo = port.min, hi = port.max, p = std::clamp(static_cast<double>(plain), lo, hi);
    if (port.toggled) return p > (lo + hi) / 2.0 ? 1.0f : 0.0f;
    // A single point would divide by zero below, so such a port goes by its range instead.
    if (port.enumeration && port.points.size() > 1) {
        // The nearest point, the lower one on a tie: with points 0, 1 and 5, a plain 3.5 takes 5
        // (step 2 of 2, so 1.0) and 3 stays at 1 (0.5).
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < port.points.size(); ++i)
            if (std::fabs(port.points[i].first - p) < std::fabs(port.points[nearest].first - p)) nearest = i;
        return static_cast<float>(static_cast<double>(nearest) / static_cast<double>(port.points.size() - 1));
    }
    // A range of one value has no width to divide by.
    if (hi <= lo) return 0.0f;
    double v = log_scale(port) ? std::log(p / lo) / std::log(hi / lo) : (p - lo) / (hi - lo);
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

// A label needs an exact match, which holds for values port_plain took from the points themselves.
std::string port_display(const Lv2Port& port, float plain) {
    auto point = std::find_if(port.points.begin(), port.points.end(),
                              [&](const auto& p) { return p.first == plain; });
    if (point != port.points.end()) return point->second;
    char text[64];
    if (port.integer || port.toggled)
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(plain));
    else
        std::snprintf(text, sizeof text, "%.6g", static_cast<double>(plain));
    return port.unit.empty() ? text : std::string(text) + " " + port.unit;
}

bool port_from_text(const Lv2Port& port, const char* text, float* plain) {
    while (is_space(*text)) ++text;
    std::string trimmed(text);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.pop_back();
    // Labels are tried before numbers, so a label made of digits gives its point's value, not the
    // number it spells.
    auto point = std::find_if(port.points.begin(), port.points.end(),
                              [&](const auto& p) { return strcasecmp(p.second.c_str(), trimmed.c_str()) == 0; });
    if (point != port.points.end()) {
        *plain = point->first;
        return true;
    }
    char* end = nullptr;
    double number = std::strtod(trimmed.c_str(), &end);
    // strtod also reads "inf" and "nan", which are refused here. *plain is left alone whenever
    // false is returned.
    if (end == trimmed.c_str() || !std::isfinite(number)) return false;
    while (is_space(*end)) ++end;
    // What follows the number must be the unit or nothing: for a port in dB, "-6 db" passes and
    // "-6 Hz" does not.
    if (*end && strcasecmp(end, port.unit.c_str()) != 0) return false;
    *plain = static_cast<float>(std::clamp(number, static_cast<double>(port.min), static_cast<double>(port.max)));
    if (port.integer) *plain = std::round(*plain);
    return true;
}

}  // namespace sondrel
