// The automation schedule and its player as any driver sees them: values at
// frames, where pieces are cut, and the same answers walking forward with a
// cursor as looked up afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native/processor/automation.h"

namespace sondrel {
namespace {

// EXPECT_TRUE and not ASSERT_TRUE, because a fatal assertion cannot be used in a function that
// returns a value.
AutomationSchedule breakpoints(std::vector<AutomationPoint> points, std::int32_t param = 0) {
    AutomationSchedule s;
    EXPECT_TRUE(s.add_points(param, points.data(), points.size()));
    return s;
}

TEST(Automation, BreakpointsAreLinearBetweenAndHeldOutside) {
    // Two points on frame 200 make a step: frame 199 still heads for 0.6 (0.2 + 0.4 * 0.99 =
    // 0.596), while frame 200 takes the later point, 1.0.
    const AutomationSchedule s = breakpoints({{100, 0.2f}, {200, 0.6f}, {200, 1.0f}, {300, 0.0f}});
    const struct {
        long long frame;
        float value;
    } cases[] = {{0, 0.2f},   {99, 0.2f},  {100, 0.2f}, {150, 0.4f},    {199, 0.596f},
                 {200, 1.0f}, {250, 0.5f}, {300, 0.0f}, {1 << 30, 0.0f}};
    for (const auto& c : cases) EXPECT_NEAR(s.value(0, c.frame), c.value, 1e-6) << c.frame;
    EXPECT_EQ(s.settled(), 300);
    EXPECT_EQ(s.next_point(-1), 100);
    EXPECT_EQ(s.next_point(100), 200);
    EXPECT_EQ(s.next_point(200), 300);
    EXPECT_EQ(s.next_point(300), AutomationSchedule::kNever);
}

TEST(Automation, ACursorWalkingForwardOrBackGivesTheSameValues) {
    std::vector<AutomationPoint> points;
    for (long long f = 0; f < 5000; f += 37) points.push_back({f, static_cast<float>((f * 7919) % 1000) / 1000.0f});
    const AutomationSchedule s = breakpoints(points);
    std::size_t cursor = 0;
    for (long long f = -5; f < 5100; f += 3) EXPECT_EQ(s.value(0, f, cursor), s.value(0, f)) << f;
    // Goes on with the cursor the forward walk left at the end. Each step back of 301 frames
    // crosses about eight points, so the cursor must move over several segments at once.
    for (long long f = 5100; f > -5; f -= 301) EXPECT_EQ(s.value(0, f, cursor), s.value(0, f)) << f;
}

TEST(Automation, ValuesAFrameHoldTheirLast) {
    AutomationSchedule s;
    const float values[] = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(s.add_frames(4, values, 3));
    // Slot 0 holds parameter 4: value takes the slot, not the parameter number.
    EXPECT_EQ(s.param(0), 4);
    EXPECT_EQ(s.value(0, 1), 0.2f);
    EXPECT_EQ(s.value(0, 1000), 0.3f);
    // Three values fill frames 0 to 2, so the last change is at frame 2.
    EXPECT_EQ(s.settled(), 2);
    EXPECT_EQ(s.next_point(0), AutomationSchedule::kNever);  // no breakpoints to land on
}

TEST(Automation, PiecesEndOnStepsWhileValuesChangeAndOnEveryBreakpoint) {
    AutomationSchedule s = breakpoints({{50, 0.0f}, {70, 1.0f}, {1000, 0.5f}});
    AutomationPlayer player;
    ASSERT_TRUE(player.start(&s, 32));
    std::vector<long long> starts;
    // Each piece must be longer than zero or this loop would not end. The piece from 1000 takes
    // all 512 frames and passes 1100.
    for (long long at = 0; at < 1100;) {
        starts.push_back(at);
        at += player.piece(at, 512);
    }
    // Steps keep to multiples of 32 from frame 0: after the breakpoint at 50 the next cut is 64,
    // not 82, and after 70 it is 96.
    std::vector<long long> expected = {0, 32, 50, 64, 70};
    for (long long f = 96; f < 1000; f += 32) expected.push_back(f);
    expected.push_back(1000);  // settled: whole pieces from here
    EXPECT_EQ(starts, expected);
    AutomationPlayer none;
    ASSERT_TRUE(none.start(nullptr, 32));
    EXPECT_EQ(none.piece(10, 512), 512);
}

}  // namespace
}  // namespace sondrel
