// Child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/environment.h"

namespace kelvo::platform {

// What ending a child ends.
enum class ProcessTree {
    // The child alone; what it started itself runs on.
    ChildOnly,
    // The child with every process it starts, and they with theirs: `Process::terminate` ends
    // them all. POSIX: the child leads a new process group of its own, which `terminate` signals
    // whole. Windows: the child runs in a job object of its own that ends every process in it
    // when it is terminated or when the parent's handle to it closes, so a parent that ends in
    // any way (a crash included) takes the whole tree with it.
    WholeTree,
};

// What a child is started with. Its standard handles are fixed: standard input is the read end of
// a new pipe whose write end the parent keeps (see `Process::close_stdin`), standard output goes to
// the null device, and so does standard error unless `standard_error_file` names a file. The child
// inherits no other handle of the parent.
struct ProcessOptions {
    // The program to run, not looked up on the search path. A relative path is taken relative to
    // the parent's working folder, not the child's.
    std::filesystem::path program;
    // The arguments after the program name, as UTF-8 texts. They reach the child as this list,
    // never through a shell. POSIX: argv[1..]. Windows: joined into one command line quoted so
    // that CommandLineToArgvW gives back exactly this list (the program path is the first word).
    std::vector<std::string> arguments;
    // The child's whole environment (nothing else is inherited).
    EnvironmentBlock environment;
    // The child's working folder.
    std::filesystem::path working_folder;
    // What `Process::terminate` ends.
    ProcessTree tree = ProcessTree::ChildOnly;
    // Empty: standard error goes to the null device. Else the file it is appended to, created
    // when missing (its folder must exist).
    std::filesystem::path standard_error_file;
};

// How a child ended.
struct ExitStatus {
    // The exit code, when the process ended with one (always, on Windows: the DWORD as an int).
    std::optional<int> code;
    // POSIX only: the signal that ended the process; then `code` is absent.
    std::optional<int> signal;

    bool operator==(const ExitStatus&) const = default;
};

// A started child. Not safe for use from two threads at once: share it behind a lock.
//
// Destroying it closes the parent's handles (the pipe's write end included); it never stops the
// child, except on Windows for a child started with `ProcessTree::WholeTree`, whose job ends with
// the last handle to it. On POSIX a child that ended and was never waited for stays a zombie
// until the parent ends.
class Process {
public:
    class Impl;
    explicit Process(std::unique_ptr<Impl> impl);
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    // The child's process id as the system reports it; 0 when it cannot be read.
    // Windows: GetProcessId on the process handle.
    std::uint32_t id() const;

    // Without waiting: the exit status when the child has ended, nothing while it runs.
    // Fails with the system's error text. POSIX: the child is not reaped here (only `wait` reaps
    // it), so that its id, and with it its process group, stays its own until then.
    Result<std::optional<ExitStatus>> try_wait();

    // Waits without a time limit for the child to end. Fails with the system's error text.
    Result<ExitStatus> wait();

    // Ends the child at once, without letting it clean up. Once a wait has seen the child end,
    // this fails with "the process has already ended" and does nothing.
    // Windows: TerminateProcess with exit code 1, so a later wait reads code 1. A child that has
    // ended but was not waited for makes TerminateProcess fail (access denied); that failure is
    // returned.
    // POSIX: SIGKILL, the nearest match, so a later wait reads signal 9 and no code. (Its id may
    // belong to another process once a wait has seen it end.) A child that has ended but was not
    // waited for yet is still signalled, harmlessly.
    // With `ProcessTree::WholeTree` every process of the child's tree is ended too (POSIX: its
    // process group, also when the child itself has ended but was not reaped by `wait` yet;
    // Windows: its job, with exit code 1 for each), and the result is still that of the child.
    Result<void> terminate();

    // Closes the parent's write end of the child's standard input, so the child reads end of
    // file. Closing it again does nothing.
    void close_stdin();

private:
    std::unique_ptr<Impl> m_impl;
};

// Starts a child as `options` say. No console window is created where the platform has one
// (Windows: CREATE_NO_WINDOW, with CREATE_UNICODE_ENVIRONMENT for the UTF-16 block and an explicit
// list of the handles to inherit, so that a child started at the same moment on another thread
// does not inherit this child's pipe). POSIX: the child gets default signal handling and an empty
// signal mask. Fails with the system's error text (program missing, access denied, a working
// folder that does not exist, ...).
Result<Process> spawn_process(const ProcessOptions& options);

// The id of the current process.
std::uint32_t current_process_id();

}  // namespace kelvo::platform
