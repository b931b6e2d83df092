#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/system_error_posix.h"
#include "platform/process.h"

namespace kelvo::platform {

class Process::Impl {
public:
    pid_t pid = -1;
    int stdin_fd = -1;
    // Whether the child leads a process group of its own (`ProcessTree::WholeTree`).
    bool leads_group = false;
    // Set once a wait has reaped the child; from then on its pid may name another process.
    std::optional<ExitStatus> ended;
    // Set once `try_wait` has seen the child end without reaping it: its pid is still its own.
    std::optional<ExitStatus> seen_ended;

    ~Impl() { close_stdin(); }

    void close_stdin() {
        if (stdin_fd >= 0) {
            ::close(stdin_fd);
            stdin_fd = -1;
        }
    }
};

Process::Process(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

ExitStatus exit_status_from(int status) {
    if (WIFSIGNALED(status)) {
        return ExitStatus{std::nullopt, WTERMSIG(status)};
    }
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

// Moves a descriptor of a new pipe above the standard ones, so that the child's dup2 onto 0 is
// never a no-op that keeps the close-on-exec flag (this happens when the parent runs with its own
// standard input closed).
int above_standard(int fd) {
    if (fd > 2) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int code = errno;
    ::close(fd);
    errno = code;
    return moved;
}

// Owns what spawning needs and releases it on every path.
struct SpawnState {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int pipe_read = -1;
    int pipe_write = -1;
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnState() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributes_ready) {
            posix_spawnattr_destroy(&attributes);
        }
        if (pipe_read >= 0) {
            ::close(pipe_read);
        }
        if (pipe_write >= 0) {
            ::close(pipe_write);
        }
    }
};

}  // namespace

Result<Process> spawn_process(const ProcessOptions& options) {
    std::error_code path_error;
    const std::filesystem::path program = std::filesystem::absolute(options.program, path_error);
    if (path_error) {
        return fail(posix::system_error_text(path_error.value()));
    }

    SpawnState state;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(posix::system_error_text(errno));
    }
    state.pipe_read = above_standard(fds[0]);
    state.pipe_write = above_standard(fds[1]);
    if (state.pipe_read < 0 || state.pipe_write < 0) {
        return fail(posix::system_error_text(errno));
    }

    int rc = posix_spawn_file_actions_init(&state.actions);
    if (rc != 0) {
        return fail(posix::system_error_text(rc));
    }
    state.actions_ready = true;
    const std::string folder = options.working_folder.native();
    rc = posix_spawn_file_actions_adddup2(&state.actions, state.pipe_read, 0);
    if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&state.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    const std::string error_file = options.standard_error_file.native();
    if (rc == 0 && error_file.empty()) {
        rc = posix_spawn_file_actions_addopen(&state.actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&state.actions, 2, error_file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0666);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addchdir_np(&state.actions, folder.c_str());
    }
    if (rc == 0) {
        // Whatever a library opened without close-on-exec stays with the parent too.
        rc = posix_spawn_file_actions_addclosefrom_np(&state.actions, 3);
    }
    if (rc != 0) {
        return fail(posix::system_error_text(rc));
    }

    rc = posix_spawnattr_init(&state.attributes);
    if (rc != 0) {
        return fail(posix::system_error_text(rc));
    }
    state.attributes_ready = true;
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    const bool own_group = options.tree == ProcessTree::WholeTree;
    rc = posix_spawnattr_setsigmask(&state.attributes, &no_signals);
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&state.attributes, &all_signals);
    }
    if (rc == 0 && own_group) {
        // Group id 0: the child's own id, so it leads a new group that its descendants join.
        rc = posix_spawnattr_setpgroup(&state.attributes, 0);
    }
    if (rc == 0) {
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        rc = posix_spawnattr_setflags(&state.attributes, flags);
    }
    if (rc != 0) {
        return fail(posix::system_error_text(rc));
    }

    std::vector<std::string> argument_texts;
    argument_texts.reserve(options.arguments.size() + 1);
    argument_texts.push_back(options.program.native());
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment_texts;
    environment_texts.reserve(options.environment.entries().size());
    for (const auto& entry : options.environment.entries()) {
        environment_texts.push_back(entry.name + "=" + entry.value);
    }
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        list.reserve(texts.size() + 1);
        for (auto& text : texts) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);

    auto impl = std::make_unique<Process::Impl>();
    rc = posix_spawn(&impl->pid, program.c_str(), &state.actions, &state.attributes, argv.data(),
                     envp.data());
    if (rc != 0) {
        return fail(posix::system_error_text(rc));
    }
    impl->stdin_fd = state.pipe_write;
    impl->leads_group = own_group;
    state.pipe_write = -1;
    return Process(std::move(impl));
}

std::uint32_t Process::id() const {
    return m_impl->pid > 0 ? static_cast<std::uint32_t>(m_impl->pid) : 0;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
    if (m_impl->ended) {
        return m_impl->ended;
    }
    if (m_impl->seen_ended) {
        return m_impl->seen_ended;
    }
    for (;;) {
        // WNOWAIT: the child stays a zombie until `wait`, so that its id cannot pass to another
        // process (or group) while `terminate` may still signal it.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(m_impl->pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
            0) {
            if (info.si_pid != m_impl->pid) {
                return std::optional<ExitStatus>();
            }
            if (info.si_code == CLD_EXITED) {
                m_impl->seen_ended = ExitStatus{info.si_status, std::nullopt};
            } else {
                m_impl->seen_ended = ExitStatus{std::nullopt, info.si_status};
            }
            return m_impl->seen_ended;
        }
        if (errno != EINTR) {
            return fail(posix::system_error_text(errno));
        }
    }
}

Result<ExitStatus> Process::wait() {
    if (m_impl->ended) {
        return *m_impl->ended;
    }
    for (;;) {
        int status = 0;
        if (waitpid(m_impl->pid, &status, 0) == m_impl->pid) {
            m_impl->ended = exit_status_from(status);
            return *m_impl->ended;
        }
        if (errno != EINTR) {
            return fail(posix::system_error_text(errno));
        }
    }
}

Result<void> Process::terminate() {
    if (m_impl->ended) {
        return fail("the process has already ended");
    }
    if (m_impl->leads_group) {
        // The child is not reaped yet, so its id still names its group: what it started goes
        // too, also when the child itself has already ended.
        (void)kill(-m_impl->pid, SIGKILL);
    }
    if (m_impl->seen_ended) {
        return fail("the process has already ended");
    }
    if (kill(m_impl->pid, SIGKILL) != 0) {
        return fail(posix::system_error_text(errno));
    }
    return {};
}

void Process::close_stdin() {
    m_impl->close_stdin();
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(getpid());
}

}  // namespace kelvo::platform
