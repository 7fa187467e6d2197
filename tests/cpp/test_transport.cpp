// The transport a piece's time is made from, and the VstTimeInfo a VST 2
// plug-in asking audioMasterGetTime is answered with: positions and quarter
// notes follow the pieces and the tempo map at whatever rate, the time says
// what changed, and the answer a plug-in holds stays whole while the next
// piece's is published.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native/formats/vst2/vst2_time.h"
#include "native/processor/transport.h"

namespace sondrel {
namespace {

constexpr VstInt32 kValid = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid;

TEST(Transport, QuarterNotesFollowTheTempoMapAtAnyRate) {
    Transport t;
    const std::vector<TempoPoint> map{{0, 120.0}, {48000, 60.0}};
    ASSERT_TRUE(t.set(map, TimeSignature{3, 4}, 96000));
    for (double rate : {48000.0, 96000.0}) {
        t.locate(96000);
        const TimeInfo a = t.begin_piece(100, rate);
        // 48000 frames at 2 beats a second, 48000 more at 1.
        EXPECT_DOUBLE_EQ(a.ppq, (48000.0 * 2 + 48000.0) / rate);
        EXPECT_EQ(a.bpm, 60.0);
        EXPECT_DOUBLE_EQ(a.bar_ppq, 3.0 * static_cast<int>(a.ppq / 3.0));
        EXPECT_EQ(a.frame, 96000);
        EXPECT_EQ(a.rate, rate);
        VstTimeInfo v;
        vst_time_info(a, &v);
        EXPECT_DOUBLE_EQ(v.nanoSeconds, 96000.0 / rate * 1e9);
        EXPECT_EQ(v.samplePos, 96000.0);
        EXPECT_EQ(v.timeSigNumerator, 3);
    }
    EXPECT_EQ(t.position(), 96100);
}

TEST(Transport, ItSaysItPlaysAndWhenItJumpedOrStopped) {
    Transport t;
    t.set(90.0, TimeSignature{}, 10);
    const auto flags = [](const TimeInfo& time) {
        VstTimeInfo v;
        vst_time_info(time, &v);
        return v.flags;
    };
    EXPECT_EQ(flags(t.begin_piece(64, 44100.0)), kValid | kVstTransportPlaying | kVstTransportChanged);
    EXPECT_EQ(flags(t.begin_piece(64, 44100.0)), kValid | kVstTransportPlaying);
    t.locate(138);  // where it stands anyway: no jump
    EXPECT_EQ(flags(t.begin_piece(64, 44100.0)), kValid | kVstTransportPlaying);
    t.locate(0);
    EXPECT_EQ(flags(t.begin_piece(64, 44100.0)), kValid | kVstTransportPlaying | kVstTransportChanged);
    const TimeInfo stopped = t.stop(44100.0);
    EXPECT_EQ(flags(stopped), kValid | kVstTransportChanged);
    EXPECT_EQ(stopped.frame, 64);
    // playing again is a change too
    EXPECT_EQ(flags(t.begin_piece(64, 44100.0)), kValid | kVstTransportPlaying | kVstTransportChanged);
}

TEST(VstTime, AnAnswerHandedOutStaysWholeWhileTheNextIsPublished) {
    Transport t;
    VstTime answer;
    EXPECT_EQ(answer.now()->flags & kVstTransportPlaying, 0);  // before it ever played
    t.set(120.0, TimeSignature{}, 0);
    answer.publish(t.begin_piece(512, 44100.0));
    const VstTimeInfo* held = answer.now();
    VstTimeInfo copy;
    std::memcpy(&copy, held, sizeof copy);
    answer.publish(t.begin_piece(512, 44100.0));
    EXPECT_EQ(std::memcmp(&copy, held, sizeof copy), 0);
    EXPECT_NE(answer.now(), held);
    EXPECT_EQ(answer.now()->samplePos, 512.0);
    EXPECT_EQ(held->samplePos, 0.0);
}

TEST(VstTime, AHostProcessAnswersWhatItIsGiven) {
    VstTime answer;
    VstTimeInfo given{};
    given.samplePos = 1234.0;
    given.tempo = 77.0;
    given.flags = kValid;
    answer.publish(given);
    EXPECT_EQ(std::memcmp(answer.now(), &given, sizeof given), 0);
}

}  // namespace
}  // namespace sondrel
