/*
 * Checks place_window, which takes a requested outer position and inner size, the frame a
 * decorated window adds, and the monitors' work areas, and returns where the window goes and how
 * big its inner area is. Going by the table, the inner size shrinks until inner plus frame fits
 * the work area of the monitor that holds most of the window's top edge. A window whose top edge
 * lies on no monitor is fitted to the primary one, or to the first if none is primary, and centred
 * there. With no monitors the request comes back unchanged.
 */
#include "shell/window_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kelvo::shell {
namespace {

// A primary monitor with a task bar at its foot, and a smaller one to its right.
const WorkArea kPrimary{{0, 0}, {1920, 1040}, true};
// Its left edge is the primary's right edge, so a top edge crossing x = 1920 is split between the
// two; with kFrame it allows an inner area of at most 1280 - 16 = 1264 by 800 - 59 = 741.
const WorkArea kRight{{1920, 0}, {1280, 800}, false};
// What a decorated window adds around its web view: borders, title bar and menu bar.
constexpr PhysicalSize kFrame{16, 59};

// One row of the table: the monitor list, the requested outer position and inner size, and the
// placement place_window must give back.
struct Case {
    const char* name;
    std::vector<WorkArea> monitors;
    PhysicalPosition position;
    PhysicalSize inner;
    WindowPlacement expected;
};

TEST(WindowPlacement, FitsTheSizeToTheMonitorAndBringsALostWindowBack) {
    // The extremes of both types check that adding size and frame to position does not wrap; the
    // expected {0, 0} is the fitted 1904 x 981 centred on the primary, since 1904 + 16 = 1920 and
    // 981 + 59 = 1040 leave no margin.
    constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint32_t uint_max = std::numeric_limits<std::uint32_t>::max();
    const std::vector<WorkArea> both{kPrimary, kRight};
    // 1280 x 820 centred in the primary work area: (1920 - 1296) / 2, (1040 - 879) / 2.
    const WindowPlacement centred{{312, 80}, {1280, 820}};
    // Worked numbers: too big on the primary gives 1920 - 16 = 1904 by 1040 - 59 = 981; at (1800,
    // 10) a 1016-pixel outer width puts 120 pixels of top edge on the primary and 896 on the right
    // one, so the right one's 741 height wins; -31072 is 100000 - 131072, left of every monitor,
    // so it is centred; a 10 x 20 monitor smaller than the frame still leaves 1 x 1, while a 0 x 0
    // request stays 0 x 0; a top edge on row 1039 is on the primary, on row 1040 it is not.
    const Case cases[] = {
        {"on the primary monitor and fits",
         both,
         {100, 100},
         {1280, 820},
         {{100, 100}, {1280, 820}}},
        {"bigger than its monitor", both, {0, 0}, {5000, 4000}, {{0, 0}, {1904, 981}}},
        {"32768 square, as X11 cannot take it",
         both,
         {0, 0},
         {32768, 32768},
         {{0, 0}, {1904, 981}}},
        {"far off every monitor", both, {100000, 100000}, {1280, 820}, centred},
        {"at the position X11 wrapped 100000 to", both, {-31072, 100}, {1280, 820}, centred},
        {"its top edge above every monitor", both, {100, -50}, {1280, 820}, centred},
        {"its top edge one row below the primary work area",
         both,
         {100, 1040},
         {1280, 820},
         centred},
        {"its top edge on the last row of the work area",
         both,
         {100, 1039},
         {1280, 820},
         {{100, 1039}, {1280, 820}}},
        {"mostly left of the screen with a piece of its top edge on it",
         both,
         {-1200, 10},
         {1280, 820},
         {{-1200, 10}, {1280, 820}}},
        {"on the second monitor, fitted to that one",
         both,
         {2000, 50},
         {1600, 1000},
         {{2000, 50}, {1264, 741}}},
        {"across both, fitted to the one with more of its top edge",
         both,
         {1800, 10},
         {1000, 900},
         {{1800, 10}, {1000, 741}}},
        {"on a second monitor that is gone", {kPrimary}, {2000, 50}, {1280, 820}, centred},
        {"lost, with the primary monitor listed second",
         {kRight, kPrimary},
         {-5000, 0},
         {1280, 820},
         centred},
        {"lost, no monitor marked primary: the first",
         {{{1920, 0}, {1280, 800}, false}},
         {-5000, 0},
         {1280, 820},
         {{1920, 0}, {1264, 741}}},
        {"the largest values there are",
         both,
         {int_max, int_max},
         {uint_max, uint_max},
         {{0, 0}, {1904, 981}}},
        {"a frame as big as the monitor leaves 1 pixel",
         {{{0, 0}, {10, 20}, true}},
         {0, 0},
         {1280, 820},
         {{0, 0}, {1, 1}}},
        {"nothing to fit", both, {0, 0}, {0, 0}, {{0, 0}, {0, 0}}},
        {"no monitors known: as asked",
         {},
         {100000, -5},
         {5000, 4000},
         {{100000, -5}, {5000, 4000}}},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure, so a failing row can be found in the table.
        SCOPED_TRACE(c.name);
        const WindowPlacement placed = place_window(c.position, c.inner, kFrame, c.monitors);
        // Position and inner size are compared separately, so a failure shows which one differs
        // and prints its numbers.
        EXPECT_EQ(placed.position, c.expected.position)
            << placed.position.x << "," << placed.position.y;
        EXPECT_EQ(placed.inner, c.expected.inner)
            << placed.inner.width << "x" << placed.inner.height;
    }
}

}  // namespace
}  // namespace kelvo::shell
