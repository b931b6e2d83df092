/*
 * Ties the single-instance channel into the application's lifecycle. During the build a launch
 * either becomes the running instance and keeps the server, or hands its own arguments and working
 * folder over and ends the process with exit code 0. In the running instance, the server starts at
 * Ready. Each hand-over it receives is posted to the main thread, where the reply is accepted
 * before the handler runs. New senders are turned away when the exit begins, and the claim is
 * given up at Exit.
 */
#include "shell/single_instance.h"

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "shell/app.h"
#include "shell/command_line.h"

namespace kelvo::shell {
namespace {

HandOver own_command_line() {
    std::error_code error;
    // If the current folder cannot be read, an empty working folder is sent instead of failing the
    // launch.
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return HandOver{command_line_arguments(),
                    error ? std::string() : platform::utf8_from_path(folder)};
}

}  // namespace

SingleInstanceFacility::SingleInstanceFacility(SecondInstanceHandler handler,
                                               SingleInstanceOptions options)
    : m_handler(std::move(handler)), m_options(std::move(options)) {}

Result<void> SingleInstanceFacility::on_build(AppHandle& app) {
    auto claim =
        claim_instance(app.context().config.identifier, own_command_line(), m_options.patience);
    if (!claim) {
        return fail(claim.error());
    }
    if (std::holds_alternative<HandedOver>(claim.value())) {
        end_process(0);
    }
    // Otherwise the claim holds the server, which this facility keeps until the Exit event.
    m_server = std::move(std::get<std::unique_ptr<InstanceServer>>(claim.value()));
    return {};
}

void SingleInstanceFacility::on_run_event(AppHandle& app, const RunEvent& event) {
    if (!m_server) {
        return;
    }
    if (event.kind() == RunEvent::Kind::Ready) {
        // The receiver runs on the channel's thread; the handler belongs on the main thread. The
        // task holds the reply: dropped unrun by a closing loop, it tells the sender so.
        (void)m_server->start(
            [app, handler = m_handler](HandOver hand_over, std::unique_ptr<HandOverReply> reply) {
                // Shared so that the reply lives exactly as long as the posted task: a task
                // destroyed unrun drops the last reference, and the reply's destructor tells the
                // sender that the instance is ending.
                std::shared_ptr<HandOverReply> answer = std::move(reply);
                (void)app.run_on_main_thread(
                    [app, handler, answer, hand_over = std::move(hand_over)]() mutable {
                        // Accept comes first: when the sender can no longer be told, it claims the
                        // instance itself, and running the handler here as well would open its
                        // command line twice.
                        if (answer->accept() && handler) {
                            handler(app, std::move(hand_over.arguments),
                                    std::move(hand_over.working_folder));
                        }
                    });
            });
    } else if (event.kind() == RunEvent::Kind::Exit) {
        m_server->stop();
    }
}

void SingleInstanceFacility::on_exit_begins(AppHandle& app) {
    (void)app;
    if (m_server) {
        m_server->stop_listening();
    }
}

}  // namespace kelvo::shell
