/*
 * Names the engine statuses and builds the shared run records from setup's values.
 */
#include "host/run_state.h"

#include <utility>

namespace kelvo::host {

std::string_view engine_status_name(EngineStatus status) {
    switch (status) {
        case EngineStatus::Starting:
            return "Starting";
        case EngineStatus::Ready:
            return "Ready";
        case EngineStatus::Failed:
            return "Failed";
        case EngineStatus::Unavailable:
            return "Unavailable";
        case EngineStatus::Lost:
            return "Lost";
    }
    // This is reached only for a byte outside the five enumerators.
    return "Unknown";
}

// `engine_status` reads the member `scanner_origin`, which is already moved in because it is
// declared earlier. So a given origin starts as Starting, and no origin starts as Unavailable.
ShellState::ShellState(std::string app_origin_text, std::optional<std::string> scanner_origin_text)
    : app_origin(std::move(app_origin_text)),
      scanner_origin(std::move(scanner_origin_text)),
      engine_status(scanner_origin ? EngineStatus::Starting : EngineStatus::Unavailable) {}

EngineChild::EngineChild(platform::Process launched)
    : process(std::optional<platform::Process>(std::move(launched))) {}

}  // namespace kelvo::host
