// The Windows single-instance channel's names and security decisions.
//
// The claim is a lock file in a folder of the user's local application data that only the user
// may enter: the running instance holds it open without sharing write access for its whole run,
// and writes into it the random name of the pipe it listens on. No name the channel uses can be
// taken first by another account: the folder lies in the user's profile, and the pipe's name is
// random, so nobody can create it before the instance does. The name is no secret (any local
// user can list the names of pipes): once the pipe is gone, another account may take its name,
// so the lock stops naming the pipe before the pipe goes.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::shell::win32 {

// Inside the local application-data folder's folder of the application's identifier: the folder
// of the claim, and in it one lock file per session ("session-<number>.lock").
inline constexpr std::wstring_view instance_folder_name = L"single-instance";
std::wstring instance_lock_name(DWORD session);

// "\\.\pipe\<identifier>.single-instance.<random>", from the random part the lock file holds (32
// lower-case hexadecimal digits); nothing when the text is not such a part.
std::optional<std::wstring> instance_pipe_name(std::wstring_view identifier,
                                               std::string_view published);

// A second launch opens the pipe lending the running instance its identity for identification
// only, never for impersonation.
inline constexpr DWORD instance_pipe_client_flags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Who runs a process: its session, its user (a SID as text) and its integrity level (the label's
// relative identifier, such as SECURITY_MANDATORY_MEDIUM_RID).
struct InstanceIdentity {
    DWORD session = 0;
    std::wstring user_sid;
    DWORD integrity = 0;
};

// Why the process at the other end of the pipe may not be talked to, or nothing when it runs in
// this session, as this user, at this process's integrity level or above.
std::optional<std::string> peer_refusal(const InstanceIdentity& peer, const InstanceIdentity& own);

// What the handle of a folder of the claim shows; the folder is opened without following a
// reparse point.
struct FolderFacts {
    DWORD attributes = 0;  // FILE_ATTRIBUTE_*
    // The volume's flags (GetVolumeInformationByHandleW): FILE_PERSISTENT_ACLS when it keeps
    // security descriptors, which FAT and exFAT do not.
    DWORD volume_flags = 0;
    std::optional<std::wstring> owner_sid;  // nothing when it cannot be read
};

enum class FolderSecurity {
    // The folder is the user's: it gets the claim's protected access list (again), and so does a
    // lock file that existed already.
    Protect,
    // The volume keeps no security: there is nothing to check or to put back.
    NoneKept,
};

// Why a folder on the way to the claim may not be used: a reparse point (a junction or a link,
// which could lead anywhere) or no folder at all; nothing when it may.
std::optional<std::string> folder_refusal(DWORD attributes);

// How to treat the claim's own folder, or why it may not be used: `folder_refusal`, or a folder
// of another account on a volume that keeps security.
Result<FolderSecurity> claim_folder_security(const FolderFacts& facts, const InstanceIdentity& own);

enum class InstanceObject { Folder, LockFile, Pipe };

// The security descriptor (SDDL) of each object of the claim: owned by the user, open to the user
// alone; the pipe also carries a mandatory label at the process's own integrity level, which keeps
// processes of the same user at a lower level from reading or writing it.
std::wstring instance_object_sddl(InstanceObject object, const InstanceIdentity& own);

// Set by tests only, to look between the two steps of giving the claim up: called once the lock
// no longer names the pipe, while the pipe is still there. Empty in the program.
extern std::function<void()> between_release_steps;

}  // namespace kelvo::shell::win32
