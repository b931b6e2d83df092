// UTS 46 ToASCII through ICU's uidna API, whichever ICU provides it.
#include "url/idna_uts46.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace kelvo::url::idna {

namespace {

// ICU records these although the URL Standard turns their checks off: the DNS length checks
// (VerifyDnsLength) and the hyphen checks (CheckHyphens). ICU always runs both.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domains up to this size go to ICU in one call.
constexpr std::size_t kPieceBytes = 4096;

// `piece` without trailing dots, followed by ".", `label`.
std::string with_label(std::string_view piece, std::string_view label) {
    while (!piece.empty() && piece.back() == '.') {
        piece.remove_suffix(1);
    }
    std::string probe(piece);
    probe += '.';
    probe += label;
    return probe;
}

}  // namespace

Uts46::Uts46(const IcuFunctions& functions) : m_functions(functions) {
    if (m_functions.open_uts46 == nullptr || m_functions.name_to_ascii_utf8 == nullptr) {
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // UseSTD3ASCIIRules is off by leaving out UIDNA_USE_STD3_RULES. The converter lives as long
    // as the process.
    UIDNA* idna = m_functions.open_uts46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    m_converter = U_SUCCESS(status) ? idna : nullptr;
}

// NOTE: ICU refuses to Punycode-encode a label of more than 1000 code points
// (U_INPUT_TOO_LONG_ERROR); such a domain fails here, as in Chromium-family engines, which make
// the same call.
Uts46::Result Uts46::run(std::string_view domain) const {
    Result result;
    if (m_converter == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return result;
    }
    // ToASCII output is rarely longer than its input; Punycode of a short label can be.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t written = m_functions.name_to_ascii_utf8(
            m_converter, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return result;
        }
        out.resize(static_cast<std::size_t>(written));
        result.ok = true;
        result.errors = info.errors;
        result.ascii = std::move(out);
        return result;
    }
    return result;
}

namespace {

bool failed(bool ok, std::uint32_t errors) {
    return !ok || (errors & ~kIgnoredErrors) != 0;
}

}  // namespace

bool Uts46::has_bidi_error(std::string_view domain) const {
    const Result result = run(domain);
    return result.ok && (result.errors & UIDNA_ERROR_BIDI) != 0;
}

// Whether a label of `piece` is a right-to-left label. A trailing label "1" breaks the Bidi rule,
// so ICU reports a Bidi error exactly when the piece makes the domain a Bidi domain name.
bool Uts46::holds_rtl_label(std::string_view piece) const {
    // An ASCII piece maps only by lower-casing, so without a Punycode label it holds no
    // right-to-left label.
    bool may = false;
    for (std::size_t i = 0; i < piece.size() && !may; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        may = c >= 0x80 ||
              ((c | 0x20) == 'x' && i + 3 < piece.size() && (piece[i + 1] | 0x20) == 'n' &&
               piece[i + 2] == '-' && piece[i + 3] == '-');
    }
    return may && has_bidi_error(with_label(piece, "1"));
}

// Whether a label of `piece` breaks the Bidi rule. A trailing Hebrew label makes the domain a Bidi
// domain name, so ICU checks every label.
bool Uts46::breaks_bidi_rule(std::string_view piece) const {
    return has_bidi_error(with_label(piece, "\xD7\x90"));
}

std::optional<std::string> Uts46::to_ascii_in_pieces(std::string_view domain,
                                                     std::size_t piece_bytes) const {
    // UTS 46 maps and normalizes code point by code point (no normalization crosses a U+002E), and
    // checks each label on its own, except for CheckBidi: when any label of the domain is a
    // right-to-left label, every label must satisfy the Bidi rule. So each piece is converted
    // alone; then, only when a piece holds a right-to-left label, each piece is asked whether a
    // label of it breaks the Bidi rule.
    std::string ascii;
    std::vector<std::string_view> pieces;
    bool any_rtl = false;
    std::size_t start = 0;
    while (true) {
        // A piece ends at the first U+002E after piece_bytes. (Empty labels, such as one between
        // two pieces, take part in no check that counts.)
        std::size_t end = domain.size();
        if (domain.size() - start > piece_bytes) {
            end = std::min(domain.find('.', start + piece_bytes), domain.size());
        }
        const std::string_view piece = domain.substr(start, end - start);
        const Result result = run(piece);
        if (failed(result.ok, result.errors)) {
            return std::nullopt;
        }
        ascii += result.ascii;
        pieces.push_back(piece);
        any_rtl = any_rtl || holds_rtl_label(piece);
        if (end == domain.size()) {
            break;
        }
        ascii += '.';
        start = end + 1;
    }
    if (any_rtl) {
        for (const std::string_view piece : pieces) {
            if (breaks_bidi_rule(piece)) {
                return std::nullopt;
            }
        }
    }
    return ascii;
}

std::optional<std::string> Uts46::to_ascii(std::string_view domain) const {
    if (domain.size() > kPieceBytes) {
        return to_ascii_in_pieces(domain, kPieceBytes);
    }
    Result result = run(domain);
    if (failed(result.ok, result.errors)) {
        return std::nullopt;
    }
    return std::move(result.ascii);
}

}  // namespace kelvo::url::idna
