/*
 * Checks each tray status's label, its size in UTF-8 bytes and its tooltip, which is the product
 * name, a separator and the label.
 */
#include "engine/tray_status.h"

#include <gtest/gtest.h>

namespace kelvo::engine {
namespace {

TEST(TrayStatus, LabelsAndTooltipsAreTheProductsTexts) {
    struct Case {
        TrayStatus status;
        std::string_view label;
        // Counted in UTF-8 bytes, not characters: "يفحص…" is four two-byte letters and a
        // three-byte ellipsis, 11 bytes.
        std::size_t label_bytes;
        std::string_view tooltip;
    } cases[] = {
        {TrayStatus::Scanning, "يفحص…", 11, "كلفو — يفحص…"},
        {TrayStatus::Paused, "متوقّف مؤقتًا", 25, "كلفو — متوقّف مؤقتًا"},
        {TrayStatus::Waiting, "في انتظار الفحص", 28, "كلفو — في انتظار الفحص"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tray_status_label(c.status), c.label);
        EXPECT_EQ(tray_status_label(c.status).size(), c.label_bytes);
        // The product name before the separator is four two-byte letters, so the separator starts
        // at byte 8.
        EXPECT_EQ(tray_tooltip(c.status), c.tooltip);
    }
    // The separator is a blank, U+2014 EM DASH and a blank.
    EXPECT_EQ(tray_tooltip(TrayStatus::Waiting).substr(8, 5), "\x20\xE2\x80\x94\x20");
}

}  // namespace
}  // namespace kelvo::engine
