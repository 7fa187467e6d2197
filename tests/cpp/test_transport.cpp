// The transport an instance answers audioMasterGetTime from: the answer a
// plug-in holds stays whole while the next piece's is made, positions and
// quarter notes follow the pieces and the tempo map at whatever rate, and the
// flags say what changed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native/host/transport.h"

namespace sondrel {
namespace {

constexpr VstInt32 kValid = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid;

TEST(Transport, AnAnswerHandedOutStaysWholeWhileTheNextIsMade) {
    VstTransport t;
    t.set(120.0, VstTimeSignature{}, 0);
    t.begin_piece(512, 44100.0);
    const VstTimeInfo* held = t.now();
    VstTimeInfo copy;
    std::memcpy(&copy, held, sizeof copy);
    t.begin_piece(512, 44100.0);
    EXPECT_EQ(std::memcmp(&copy, held, sizeof copy), 0);
    EXPECT_NE(t.now(), held);
    EXPECT_EQ(t.now()->samplePos, 512.0);
    EXPECT_EQ(held->samplePos, 0.0);
}

TEST(Transport, QuarterNotesFollowTheTempoMapAtAnyRate) {
    VstTransport t;
    const std::vector<VstTempoPoint> map{{0, 120.0}, {48000, 60.0}};
    ASSERT_TRUE(t.set(map, VstTimeSignature{3, 4}, 96000));
    for (double rate : {48000.0, 96000.0}) {
        t.locate(96000);
        t.begin_piece(100, rate);
        const VstTimeInfo& a = *t.now();
        // 48000 frames at 2 beats a second, 48000 more at 1.
        EXPECT_DOUBLE_EQ(a.ppqPos, (48000.0 * 2 + 48000.0) / rate);
        EXPECT_EQ(a.tempo, 60.0);
        EXPECT_DOUBLE_EQ(a.barStartPos, 3.0 * static_cast<int>(a.ppqPos / 3.0));
        EXPECT_DOUBLE_EQ(a.nanoSeconds, 96000.0 / rate * 1e9);
        EXPECT_EQ(a.sampleRate, rate);
    }
    EXPECT_EQ(t.position(), 96100);
}

TEST(Transport, FlagsSayItPlaysAndWhenItJumpedOrStopped) {
    VstTransport t;
    EXPECT_EQ(t.now()->flags & kVstTransportPlaying, 0);  // before it ever played
    t.set(90.0, VstTimeSignature{}, 10);
    t.begin_piece(64, 44100.0);
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportPlaying | kVstTransportChanged);
    t.begin_piece(64, 44100.0);
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportPlaying);
    t.locate(138);  // where it stands anyway: no jump
    t.begin_piece(64, 44100.0);
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportPlaying);
    t.locate(0);
    t.begin_piece(64, 44100.0);
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportPlaying | kVstTransportChanged);
    t.stop(44100.0);
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportChanged);
    EXPECT_EQ(t.now()->samplePos, 64.0);
    t.begin_piece(64, 44100.0);  // playing again is a change too
    EXPECT_EQ(t.now()->flags, kValid | kVstTransportPlaying | kVstTransportChanged);
}

TEST(Transport, AHostProcessAnswersWhatItIsGiven) {
    VstTransport t;
    VstTimeInfo given{};
    given.samplePos = 1234.0;
    given.tempo = 77.0;
    given.flags = kValid;
    t.publish(given);
    EXPECT_EQ(std::memcmp(t.now(), &given, sizeof given), 0);
}

}  // namespace
}  // namespace sondrel
