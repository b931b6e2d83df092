/*
 * Maps a tray status to its fixed label, and builds the tooltip from the Arabic product name, a
 * spaced dash and that label.
 */
#include "engine/tray_status.h"

#include "config/constants.h"

namespace kelvo::engine {

std::string_view tray_status_label(TrayStatus status) {
    switch (status) {
        case TrayStatus::Scanning:
            return "يفحص…";
        case TrayStatus::Paused:
            return "متوقّف مؤقتًا";
        case TrayStatus::Waiting:
            break;
    }
    // Waiting breaks out of the switch to reach this return, so any value outside the three named
    // cases also gets the waiting label.
    return "في انتظار الفحص";
}

std::string tray_tooltip(TrayStatus status) {
    std::string text(config::arabic_product_name);
    text += " — ";
    text += tray_status_label(status);
    return text;
}

}  // namespace kelvo::engine
