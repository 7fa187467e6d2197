// The one rule for a value given to a plug-in's parameter, whoever gives it
// (set_param, automation, presets, state, unpickling): a 32-bit float the
// plug-in can hold, and within 0..1 where the caller is strict. A plug-in
// told NaN or an infinity may stop the process on its own assertion.
#pragma once

#include <cfloat>
#include <cmath>

namespace sondrel {

enum class ParamValue { ok, not_finite, outside_unit };

// not_finite also for a finite double beyond a float's range (it becomes an infinity).
inline ParamValue check_param(double value, bool strict) {
    if (!(std::isfinite(value) && std::fabs(value) <= FLT_MAX)) return ParamValue::not_finite;
    if (strict && !(value >= 0.0 && value <= 1.0)) return ParamValue::outside_unit;
    return ParamValue::ok;
}

}  // namespace sondrel
