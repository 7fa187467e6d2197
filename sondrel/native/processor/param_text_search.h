// A parameter set from the text its display shows, for a plug-in of any
// format: the format's own conversion when it takes the text, else a search
// of its values for one whose display shows it. Never touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/processor/processor.h"

namespace sondrel {

// A text without the spaces and zero bytes that pad it.
std::string strip_padding(std::string_view text);

// Whether a display shows text. Two numbers (a unit after either aside) are
// equal to within the display's own precision, half a unit of its last digit:
// "-24" shows as "-24.00" and "-24.00 dB". Any other text is the same text,
// padding and the case of ASCII letters aside.
bool display_shows(const char* display, const char* text);

// The search reads at most this many displays.
constexpr int kMaxTextSearch = 64;

enum class ParamTextWay { plugin, search, not_found };

struct ParamTextResult {
    ParamTextWay way;
    float value;   // the parameter's value afterwards; its old value when not found
    int searched;  // displays the search read
};

// Sets the parameter to the value whose display shows text (at most 1023
// bytes). First the format converts the text itself (param_from_text), which
// counts when its display then shows the text.
// Else the values are searched, the display taken to change monotonically
// with the value: a number by bisection, any other text by halving the ranges
// whose two ends show different texts. A display finer than the values can
// reach shows no value at the number: the nearest number shown is taken when it
// agrees to the digits the text gave. Not found, the old value is restored.
ParamTextResult set_param_text(Processor& processor, std::int32_t index, const char* text);

}  // namespace sondrel
