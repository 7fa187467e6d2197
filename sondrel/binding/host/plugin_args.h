// Checks of what a script asks of a loaded plug-in, made before the plug-in is
// called: indices within its own counts, finite parameter values, MIDI values
// in range. Each refusal raises Exception("VstPlugin.<method>: ...") and
// returns false; `method` names the method its messages start with ("VstPlugin.<method>").
#pragma once

#include "binding/core/binding.h"
#include <memory>

#include "native/formats/vst2/vst2_calls.h"
#include "native/processor/processor.h"

namespace sondrel {

// A 32-bit int argument, parsed with "O&", IntArg::convert, &arg: Python's int
// conversion (floats truncate, str and bytes are refused; OverflowError out of
// range). A failed conversion is held and raised by checked() after the whole
// call has parsed, so a missing or unknown argument is still the error reported.
class IntArg {
public:
    static int convert(PyObject* obj, void* arg);
    // False, with the conversion's error raised, if it failed.
    bool checked();
    int value = 0;

private:
    Ref type_, error_, traceback_;
};

// 0 <= index < numParams: "parameter index N is outside 0..M".
bool check_param_index(const Processor& processor, int index, Method method);
// 0 <= index < numPrograms: "program index N is outside 0..M".
bool check_program_index(const Processor& processor, int index, Method method);
// A value the plug-in can be given as a 32-bit float: finite, within float range.
bool check_param_value(double value, Method method);
// Channel 1..16, pitch and velocity 0..127, duration not negative.
bool check_midi_note(long channel, long pitch, long duration, long velocity, Method method);

// An instance's own rate (1..kMaxSamplerate Hz) or block size (1..kMaxOwnBlocksize
// frames); None, where null_is_none, is 0: it follows the device. ValueError
// "VstPlugin.<method>: samplerate X is outside 1..768000 Hz" otherwise.
bool own_samplerate(PyObject* obj, bool null_is_none, Method method, float* out);
bool own_block_size(PyObject* obj, bool null_is_none, Method method, VstInt32* out);

struct Defaults;
struct Settings;
struct VstSettings;
// The rate and block size that the module's plug-ins without their own follow:
// 44100 Hz and 512 frames until a device is made, then the last device's.
Defaults& plugin_defaults();
// New settings of an instance following them, with its own rate and block size
// (0 follows); null, with MemoryError raised, when out of memory.
std::unique_ptr<VstSettings> new_plugin_settings(float rate, VstInt32 block);
// The same for a format whose record is the plain one.
std::unique_ptr<Settings> new_format_settings(float rate, VstInt32 block);

}  // namespace sondrel
