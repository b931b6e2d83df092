// The IDNA step on Windows: the system's own ICU (icu.dll, part of Windows 10 version 1903 and
// later) for UTS 46 processing, found at run time; where it is missing, the system's IdnToAscii.
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <cstdio>

#include "platform/system_idna.h"
#include "platform/system_library.h"
#include "url/idna.h"
#include "url/idna_uts46.h"

namespace kelvo::url::idna {

namespace {

struct SystemIcu {
    Uts46 uts46;
    std::string unicode_version;
};

// The system's ICU, or nullptr when it has none with the functions needed. Its C functions go by
// their plain names there (no version suffix).
const SystemIcu* system_icu() {
    static const SystemIcu* const instance = []() -> const SystemIcu* {
        auto library = platform::SystemLibrary::load("icu.dll");
        if (!library) {
            return nullptr;
        }
        IcuFunctions functions;
        functions.open_uts46 =
            reinterpret_cast<decltype(&uidna_openUTS46)>(library->function("uidna_openUTS46"));
        functions.name_to_ascii_utf8 = reinterpret_cast<decltype(&uidna_nameToASCII_UTF8)>(
            library->function("uidna_nameToASCII_UTF8"));
        auto version = reinterpret_cast<decltype(&u_getUnicodeVersion)>(
            library->function("u_getUnicodeVersion"));
        if (functions.open_uts46 == nullptr || functions.name_to_ascii_utf8 == nullptr) {
            return nullptr;
        }
        std::string version_text;
        if (version != nullptr) {
            UVersionInfo numbers = {};
            version(numbers);
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u", numbers[0], numbers[1]);
            version_text = text;
        }
        // Kept for the whole process, like the library.
        return new SystemIcu{Uts46(functions), version_text};
    }();
    return instance;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view domain) {
    if (const SystemIcu* icu = system_icu()) {
        return icu->uts46.to_ascii(domain);
    }
    return platform::system_idn_to_ascii(domain);
}

std::string_view unicode_version() {
    const SystemIcu* icu = system_icu();
    return icu != nullptr ? std::string_view(icu->unicode_version) : std::string_view();
}

bool processes_uts46() {
    return system_icu() != nullptr;
}

}  // namespace kelvo::url::idna
