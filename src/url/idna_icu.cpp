// The IDNA step on the ICU library linked into the program.
#include "url/idna_icu.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "url/idna.h"
#include "url/idna_uts46.h"

namespace kelvo::url::idna {

namespace {

const Uts46& linked_icu() {
    static const Uts46 instance(IcuFunctions{&uidna_openUTS46, &uidna_nameToASCII_UTF8});
    return instance;
}

}  // namespace

std::optional<std::string> to_ascii_in_pieces(std::string_view domain, std::size_t piece_bytes) {
    return linked_icu().to_ascii_in_pieces(domain, piece_bytes);
}

std::optional<std::string> to_ascii(std::string_view domain) {
    return linked_icu().to_ascii(domain);
}

std::string_view unicode_version() {
    return U_UNICODE_VERSION;
}

bool processes_uts46() {
    return true;
}

}  // namespace kelvo::url::idna
