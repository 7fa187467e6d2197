#include "native/processor/param_text_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>

namespace sondrel {
namespace {

bool is_padding(char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A display as the search compares it.
struct Shown {
    std::string text;  // padding stripped, ASCII letters in lower case
    bool numeric = false;
    double number = 0.0;
    double half_step = 0.0;  // half a unit of the last digit shown
};

// A number, then at most a unit without digits: "-24.00 dB", "100%", "-inf".
// "1:2" or "2 x 3" is no number: those compare as texts.
bool read_number(const std::string& s, Shown* shown) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* start = p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    int decimals = 0;
    if (end - p >= 3 && std::strncmp(p, "inf", 3) == 0) {
        p += 3;
        shown->number = std::numeric_limits<double>::infinity();
        if (*start == '-') shown->number = -shown->number;
    } else {
        while (p < end && is_digit(*p)) ++p;
        if (p < end && *p == '.')
            for (++p; p < end && is_digit(*p); ++p) ++decimals;
        if (p == digits || (p == digits + 1 && *digits == '.')) return false;
        // from_chars takes no leading '+'.
        const char* from = *start == '+' ? start + 1 : start;
        if (std::from_chars(from, p, shown->number).ec != std::errc()) return false;
    }
    for (const char* q = p; q < end; ++q)
        if (is_digit(*q)) return false;
    shown->numeric = true;
    shown->half_step = 0.5 * std::pow(10.0, -decimals);
    return true;
}

Shown shown_of(const char* text) {
    Shown shown;
    shown.text = strip_padding(text);
    std::transform(shown.text.begin(), shown.text.end(), shown.text.begin(), lower);
    read_number(shown.text, &shown);
    return shown;
}

bool shows(const Shown& display, const Shown& wanted) {
    if (display.numeric && wanted.numeric) {
        if (std::isinf(display.number) || std::isinf(wanted.number)) return display.number == wanted.number;
        return std::fabs(display.number - wanted.number) <= display.half_step * (1.0 + 1e-9);
    }
    return display.text == wanted.text;
}

// One value tried: the parameter set to it, and what its display shows then.
struct Probe {
    float value;
    Shown shown;
};

// Whether wanted lies between the numbers two probes show (so, the display
// being monotone, nowhere else).
bool brackets(const Probe& a, const Probe& b, const Shown& wanted) {
    if (!wanted.numeric || !a.shown.numeric || !b.shown.numeric) return false;
    const double low = std::fmin(a.shown.number, b.shown.number), high = std::fmax(a.shown.number, b.shown.number);
    return wanted.number >= low && wanted.number <= high;
}

class Search {
public:
    Search(Processor& processor, std::int32_t index, const Shown& wanted)
        : processor_(processor), index_(index), wanted_(wanted) {}

    // True with the parameter left at a value whose display shows the text.
    bool run() {
        Probe low = probe(0.0f);
        if (shows(low.shown, wanted_)) return true;
        Probe high = probe(1.0f);
        if (shows(high.shown, wanted_)) return true;
        // Ranges still to halve. One whose ends show the same text holds only
        // that text, one whose ends show numbers only the numbers between them;
        // one that brackets a wanted number is halved first, since it is the
        // only place the number can be.
        std::deque<std::pair<Probe, Probe>> ranges;
        ranges.emplace_back(low, high);
        while (!ranges.empty() && searched_ < kMaxTextSearch) {
            const Probe a = ranges.front().first, b = ranges.front().second;
            ranges.pop_front();
            const bool bracketing = brackets(a, b, wanted_);
            if (a.shown.text == b.shown.text || (a.shown.numeric && b.shown.numeric && !bracketing)) continue;
            const float middle = a.value + (b.value - a.value) / 2.0f;
            if (middle == a.value || middle == b.value) continue;  // no value between them
            Probe m = probe(middle);
            if (shows(m.shown, wanted_)) return true;
            if (bracketing) {
                ranges.emplace_front(brackets(a, m, wanted_) ? std::make_pair(a, m) : std::make_pair(m, b));
            } else {
                ranges.emplace_back(a, m);
                ranges.emplace_back(m, b);
            }
        }
        // A display finer than the values can reach ("-17.300001" for -17.3):
        // the nearest number shown, if it agrees to the digits the text gave.
        if (!nearest_ || std::fabs(nearest_->shown.number - wanted_.number) > wanted_.half_step * (1.0 + 1e-9))
            return false;
        processor_.set_param(index_, nearest_->value);
        return true;
    }

    int searched() const { return searched_; }

private:
    Probe probe(float value) {
        ++searched_;
        processor_.set_param(index_, value);
        Probe p{value, shown_of(processor_.param_display(index_).c_str())};
        if (wanted_.numeric && p.shown.numeric && std::isfinite(p.shown.number) &&
            (!nearest_ ||
             std::fabs(p.shown.number - wanted_.number) < std::fabs(nearest_->shown.number - wanted_.number)))
            nearest_ = p;
        return p;
    }

    Processor& processor_;
    std::int32_t index_;
    const Shown& wanted_;
    int searched_ = 0;
    std::optional<Probe> nearest_;  // of the numbers shown, the one nearest the wanted number
};

}  // namespace

std::string strip_padding(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_padding(text[begin])) ++begin;
    while (end > begin && is_padding(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool display_shows(const char* display, const char* text) { return shows(shown_of(display), shown_of(text)); }

ParamTextResult set_param_text(Processor& processor, std::int32_t index, const char* text) {
    const float old = processor.get_param(index);
    const Shown wanted = shown_of(text);
    float converted = 0.0f;
    if (processor.param_from_text(index, text, &converted)) processor.set_param(index, converted);
    // Whatever it answered, its display says whether it took the text.
    if (shows(shown_of(processor.param_display(index).c_str()), wanted))
        return ParamTextResult{ParamTextWay::plugin, processor.get_param(index), 0};
    Search search(processor, index, wanted);
    bool found = false;
    try {
        found = search.run();
    } catch (const std::bad_alloc&) {
        processor.set_param(index, old);  // as when not found
        throw;
    }
    if (found) return ParamTextResult{ParamTextWay::search, processor.get_param(index), search.searched()};
    processor.set_param(index, old);
    return ParamTextResult{ParamTextWay::not_found, processor.get_param(index), search.searched()};
}

}  // namespace sondrel
