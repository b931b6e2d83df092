// UTS 46 ToASCII through ICU's uidna API.
#include "url/idna.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

namespace kelvo::url::idna {

namespace {

// ICU records these although the URL Standard turns their checks off: the DNS length checks
// (VerifyDnsLength) and the hyphen checks (CheckHyphens). ICU always runs both.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One immutable, thread-safe converter for the process. Null when ICU could not build it, which
// makes every international name fail to parse rather than parse wrongly.
const UIDNA* converter() {
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // UseSTD3ASCIIRules is off by leaving out UIDNA_USE_STD3_RULES.
        UIDNA* idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view domain) {
    const UIDNA* idna = converter();
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::nullopt;
    }
    const auto length = static_cast<std::int32_t>(domain.size());
    // ToASCII output is rarely longer than its input; Punycode of a short label can be.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t written =
            uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(written));
        return out;
    }
    return std::nullopt;
}

std::string_view unicode_version() {
    return U_UNICODE_VERSION;
}

}  // namespace kelvo::url::idna
