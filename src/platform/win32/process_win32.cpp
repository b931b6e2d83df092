#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

namespace {

// Closes a handle when it goes out of scope, unless released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : m_handle(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(nullptr); }

    HANDLE get() const { return m_handle; }
    HANDLE* out() { return &m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset(HANDLE handle) {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

Err<std::string> last_error() {
    return fail(win32::system_error_text(GetLastError()));
}

// Appends `argument` to a command line so that CommandLineToArgvW and the C runtime read it
// back exactly: backslashes count only before a double quote, and there they are doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
    // The program name is read by other rules (no backslash escapes): quoted whole. A path cannot
    // hold a double quote.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& argument : arguments) {
        line += L' ';
        append_quoted(line, win32::wide_from_utf8(argument));
    }
    return line;
}

// The environment as CreateProcessW takes it with CREATE_UNICODE_ENVIRONMENT: "name=value"
// entries, each ended by a NUL, sorted by name without regard to case, then one more NUL.
std::wstring environment_block(const EnvironmentBlock& environment) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    entries.reserve(environment.entries().size());
    for (const auto& entry : environment.entries()) {
        entries.emplace_back(win32::wide_from_wtf8(entry.name), win32::wide_from_wtf8(entry.value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()),
                                    b.first.data(), static_cast<int>(b.first.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : entries) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    if (block.empty()) {
        block += L'\0';  // an empty block still needs its own terminator
    }
    block += L'\0';
    return block;
}

}  // namespace

class Process::Impl {
public:
    OwnedHandle process;
    OwnedHandle thread;
    OwnedHandle stdin_write;
    // With `ProcessTree::WholeTree`: the job the child runs in, which ends every process in it
    // when it is terminated or when this last handle to it closes.
    OwnedHandle job;
    std::optional<ExitStatus> ended;

    Result<ExitStatus> ended_status() {
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) {
            return last_error();
        }
        ended = ExitStatus{static_cast<int>(code), std::nullopt};
        return *ended;
    }
};

Process::Process(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> spawn_process(const ProcessOptions& options) {
    std::error_code path_error;
    const std::filesystem::path program = std::filesystem::absolute(options.program, path_error);
    if (path_error) {
        return fail(win32::system_error_text(static_cast<DWORD>(path_error.value())));
    }

    // The handles the child gets are made inheritable, and the child inherits exactly these (the
    // handle list below), not whatever else another thread made inheritable at the same moment.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle stdin_read;
    OwnedHandle stdin_write;
    if (!CreatePipe(stdin_read.out(), stdin_write.out(), &inheritable, 0) ||
        !SetHandleInformation(stdin_write.get(), HANDLE_FLAG_INHERIT, 0)) {
        return last_error();
    }
    OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    OwnedHandle error_file;
    if (!options.standard_error_file.empty()) {
        error_file.reset(CreateFileW(options.standard_error_file.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (error_file.get() == INVALID_HANDLE_VALUE) {
            return last_error();
        }
    }
    HANDLE standard_error = error_file.get() ? error_file.get() : null_device.get();

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return last_error();
    }
    struct ListCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCleanup() { DeleteProcThreadAttributeList(list); }
    } list_cleanup{list};
    HANDLE inherited[] = {stdin_read.get(), null_device.get(), standard_error};
    // The same handle is listed once.
    const DWORD inherited_size =
        static_cast<DWORD>(sizeof(HANDLE) * (standard_error == null_device.get() ? 2 : 3));
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_size, nullptr, nullptr)) {
        return last_error();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdin_read.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = standard_error;
    startup.lpAttributeList = list;

    std::wstring line = command_line(program, options.arguments);
    std::wstring environment = environment_block(options.environment);
    const std::wstring folder = options.working_folder.native();
    const bool whole_tree = options.tree == ProcessTree::WholeTree;
    OwnedHandle job;
    if (whole_tree) {
        // Made without security attributes, so the child does not inherit it.
        job.reset(CreateJobObjectW(nullptr, nullptr));
        if (job.get() == nullptr) {
            return last_error();
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            return last_error();
        }
    }
    PROCESS_INFORMATION created{};
    // In a job, the child starts suspended until it is in the job, so that nothing it starts
    // escapes it.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT | (whole_tree ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(),
                        &startup.StartupInfo, &created)) {
        return last_error();
    }
    auto impl = std::make_unique<Process::Impl>();
    impl->process.reset(created.hProcess);
    impl->thread.reset(created.hThread);
    if (whole_tree) {
        if (!AssignProcessToJobObject(job.get(), created.hProcess)) {
            auto error = last_error();
            TerminateProcess(created.hProcess, 1);
            return error;
        }
        if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
            auto error = last_error();
            TerminateJobObject(job.get(), 1);
            return error;
        }
        impl->job = std::move(job);
    }
    impl->stdin_write = std::move(stdin_write);
    return Process(std::move(impl));
}

std::uint32_t Process::id() const {
    return GetProcessId(m_impl->process.get());
}

Result<std::optional<ExitStatus>> Process::try_wait() {
    if (m_impl->ended) {
        return m_impl->ended;
    }
    switch (WaitForSingleObject(m_impl->process.get(), 0)) {
        case WAIT_OBJECT_0: {
            auto status = m_impl->ended_status();
            if (!status) {
                return Err{status.error()};
            }
            return std::optional<ExitStatus>(*status);
        }
        case WAIT_TIMEOUT:
            return std::optional<ExitStatus>();
        default:
            return last_error();
    }
}

Result<ExitStatus> Process::wait() {
    if (m_impl->ended) {
        return *m_impl->ended;
    }
    if (WaitForSingleObject(m_impl->process.get(), INFINITE) != WAIT_OBJECT_0) {
        return last_error();
    }
    return m_impl->ended_status();
}

Result<void> Process::terminate() {
    if (m_impl->job.get() != nullptr) {
        // The whole job, with exit code 1 for each process in it: what the child started goes
        // too, also when the child itself has already ended.
        if (!TerminateJobObject(m_impl->job.get(), 1) && !m_impl->ended) {
            return last_error();
        }
        if (m_impl->ended) {
            return fail("the process has already ended");
        }
        return {};
    }
    // Windows refuses to terminate a process that has ended (access denied), Wine does not: a
    // child already seen to end is refused here alike on both.
    if (m_impl->ended) {
        return fail("the process has already ended");
    }
    if (!TerminateProcess(m_impl->process.get(), 1)) {
        return last_error();
    }
    return {};
}

void Process::close_stdin() {
    m_impl->stdin_write.reset(nullptr);
}

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace kelvo::platform
