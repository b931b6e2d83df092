#include "shell/system_opener.h"

#include <memory>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace kelvo::shell {

bool is_openable_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon < 2) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) {
            return false;
        }
    }
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

namespace detail {

Result<void> start_opener_program(const std::filesystem::path& program, std::string_view url) {
    platform::ProcessOptions options;
    options.program = program;
    options.arguments = {std::string(url)};
    options.environment = platform::EnvironmentBlock::current();
    std::error_code error;
    options.working_folder = std::filesystem::current_path(error);
    if (error) {
        options.working_folder = program.parent_path();
    }
    auto started = platform::spawn_process(options);
    if (!started) {
        return fail("cannot start " + platform::utf8_from_path(program) + ": " + started.error());
    }
    auto child = std::make_shared<platform::Process>(std::move(started).value());
    child->close_stdin();
    // Someone has to collect the opener's exit, which may come much later; without a thread for
    // it the child would linger as a zombie until the host ends.
    (void)platform::start_thread(0, [child] { (void)child->wait(); });
    return {};
}

}  // namespace detail

Result<void> open_with_system(std::string_view url,
                              const std::optional<std::filesystem::path>& program) {
    if (!is_openable_url(url)) {
        return fail("not a URL that can be opened: " + std::string(url));
    }
    if (program) {
        return detail::start_opener_program(*program, url);
    }
    return detail::open_with_default_opener(url);
}

}  // namespace kelvo::shell
