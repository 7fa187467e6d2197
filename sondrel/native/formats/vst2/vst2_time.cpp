/*
 * Builds a VstTimeInfo by value from one TimeInfo, with the same field mapping as the header's
 * inline overload that writes in place.
 */
#include "native/formats/vst2/vst2_time.h"

namespace sondrel {

VstTimeInfo vst_time_info(const TimeInfo& time) {
    VstTimeInfo t{};
    t.samplePos = static_cast<double>(time.frame);
    t.sampleRate = time.rate;
    // A rate of zero or less gives 0 instead of dividing by it.
    t.nanoSeconds = time.rate > 0.0 ? t.samplePos / time.rate * 1e9 : 0.0;
    t.ppqPos = time.ppq;
    t.tempo = time.bpm;
    t.barStartPos = time.bar_ppq;
    t.timeSigNumerator = time.numerator;
    t.timeSigDenominator = time.denominator;
    t.flags = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid |
              (time.playing ? kVstTransportPlaying : 0) | (time.jumped ? kVstTransportChanged : 0);
    return t;
}

}  // namespace sondrel
