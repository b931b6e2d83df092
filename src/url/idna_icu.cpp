// The IDNA step on the system's ICU library (the version the program was built against), loaded
// the first time an international name is met: hosts of plain ASCII, which are all a normal start
// sees, never need it, so the program does not pay for loading ICU and its data when it starts.
#include "url/idna_icu.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include <cstdio>

#include "platform/system_library.h"
#include "url/idna.h"
#include "url/idna_uts46.h"

// ICU's C functions carry the library's major version in their exported names (uidna_openUTS46
// is a macro for uidna_openUTS46_72, say); these spell out the name that a macro stands for.
#define KELVO_ICU_TEXT(name) #name
#define KELVO_ICU_EXPORT(name) KELVO_ICU_TEXT(name)

namespace kelvo::url::idna {

namespace {

constexpr const char* kLibrary = "libicuuc.so." KELVO_ICU_EXPORT(U_ICU_VERSION_MAJOR_NUM);

// ICU's UTS 46 processing, or nullptr when the system lacks the library or its functions; every
// international name then fails to parse (rather than parse wrongly), and standard error says why
// once.
const Uts46* loaded_icu() {
    static const Uts46* const instance = []() -> const Uts46* {
        auto library = platform::SystemLibrary::load(kLibrary);
        IcuFunctions functions;
        if (library) {
            functions.open_uts46 = reinterpret_cast<decltype(&uidna_openUTS46)>(
                library->function(KELVO_ICU_EXPORT(uidna_openUTS46)));
            functions.name_to_ascii_utf8 = reinterpret_cast<decltype(&uidna_nameToASCII_UTF8)>(
                library->function(KELVO_ICU_EXPORT(uidna_nameToASCII_UTF8)));
        }
        if (functions.open_uts46 == nullptr || functions.name_to_ascii_utf8 == nullptr) {
            std::fprintf(stderr,
                         "kelvo: %s or its UTS 46 functions are missing: international domain "
                         "names cannot be parsed\n",
                         kLibrary);
            return nullptr;
        }
        // Kept for the whole process, like the library.
        return new Uts46(functions);
    }();
    return instance;
}

}  // namespace

std::optional<std::string> to_ascii_in_pieces(std::string_view domain, std::size_t piece_bytes) {
    const Uts46* icu = loaded_icu();
    return icu != nullptr ? icu->to_ascii_in_pieces(domain, piece_bytes) : std::nullopt;
}

std::optional<std::string> to_ascii(std::string_view domain) {
    const Uts46* icu = loaded_icu();
    return icu != nullptr ? icu->to_ascii(domain) : std::nullopt;
}

std::string_view unicode_version() {
    return U_UNICODE_VERSION;
}

bool processes_uts46() {
    return loaded_icu() != nullptr;
}

}  // namespace kelvo::url::idna
