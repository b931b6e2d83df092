// The single-instance facility: one running instance per user. A later launch hands its command
// line and working folder to the running instance and ends with exit code 0; the running instance
// calls the application's handler with them on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/facility.h"
#include "shell/single_instance_channel.h"

namespace kelvo::shell {

// Called on the main thread with a later launch's arguments (the program path first) and its
// working folder.
using SecondInstanceHandler = std::function<void(AppHandle& app, std::vector<std::string> arguments,
                                                 std::string working_folder)>;

struct SingleInstanceOptions {
    // How long a later launch waits for a running instance that is still starting up or busy
    // before the build fails.
    std::chrono::milliseconds patience = std::chrono::seconds(10);
};

class SingleInstanceFacility final : public Facility {
public:
    static constexpr std::string_view facility_name = "single-instance";

    explicit SingleInstanceFacility(SecondInstanceHandler handler,
                                    SingleInstanceOptions options = {});

    std::string_view name() const override { return facility_name; }

    // Claims the instance for the application's identifier. When another instance runs, hands
    // this launch's command line and working folder over and ends the process with exit code 0;
    // when that cannot be done, the build fails with the reason.
    Result<void> on_build(AppHandle& app) override;

    // Hand-overs are taken from `Ready` on, after the setup hook has run (earlier ones wait in
    // the channel), until the exit begins; the claim is given up at `Exit`. A sender hears that
    // its hand-over was taken only once the event loop runs it, and hears that the instance is
    // ending when the loop closes first: it then claims the instance again and opens its command
    // line itself.
    void on_run_event(AppHandle& app, const RunEvent& event) override;
    void on_exit_begins(AppHandle& app) override;

private:
    SecondInstanceHandler m_handler;
    SingleInstanceOptions m_options;
    // Main thread (and the build); destroying it gives the claim up.
    std::unique_ptr<InstanceServer> m_server;
};

}  // namespace kelvo::shell
