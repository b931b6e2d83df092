#include "shell/system_opener.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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

namespace {

// Collects the exits of the openers started, all on one thread, which runs while any of them is
// left. An opener may end at once or run as long as the browser it became, so each is looked at
// without waiting, at first often, then about once a second.
class OpenerReaper {
public:
    // The process's one reaper, never destroyed: its thread may outlive everything else.
    static OpenerReaper& instance() {
        static auto* reaper = new OpenerReaper();
        return *reaper;
    }

    void add(platform::Process child) {
        std::lock_guard lock(m_mutex);
        m_children.push_back(std::move(child));
        m_pause = first_pause;
        if (!m_collecting) {
            // Without a thread now, the child waits for the next opener's.
            m_collecting = platform::start_thread(0, [this] { collect(); }).ok();
        }
        m_changed.notify_one();
    }

private:
    static constexpr std::chrono::milliseconds first_pause{20};
    static constexpr std::chrono::milliseconds longest_pause{1000};

    void collect() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            std::erase_if(m_children, [](platform::Process& child) {
                auto ended = child.try_wait();
                if (!ended) {
                    return true;  // no longer ours to look at
                }
                if (!ended.value()) {
                    return false;
                }
                (void)child.wait();  // it has ended: this only collects it
                return true;
            });
            if (m_children.empty()) {
                m_collecting = false;
                return;
            }
            const auto pause = m_pause;
            m_pause = std::min(m_pause * 2, longest_pause);
            m_changed.wait_for(lock, pause);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<platform::Process> m_children;
    std::chrono::milliseconds m_pause = first_pause;
    bool m_collecting = false;
};

}  // namespace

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
    started.value().close_stdin();
    // Someone has to collect the opener's exit, which may come much later; uncollected, the
    // child would linger as a zombie until the host ends.
    OpenerReaper::instance().add(std::move(started).value());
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
