// The IDNA step on ICU's UTS 46 C API, given the ICU functions it calls, found in the operating
// system's own ICU at run time (idna_icu.cpp, idna_win32.cpp).
#pragma once

#include <unicode/uidna.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::url::idna {

struct IcuFunctions {
    decltype(&uidna_openUTS46) open_uts46 = nullptr;
    decltype(&uidna_nameToASCII_UTF8) name_to_ascii_utf8 = nullptr;
};

// UTS 46 ToASCII with the options of idna.h. Immutable and safe to share between threads.
class Uts46 {
public:
    explicit Uts46(const IcuFunctions& functions);
    Uts46(const Uts46&) = delete;
    Uts46& operator=(const Uts46&) = delete;

    // Empty when ToASCII records an error, or when ICU could not build its converter (every
    // international name then fails to parse rather than parse wrongly).
    std::optional<std::string> to_ascii(std::string_view domain) const;

    // to_ascii for a domain of any length in time linear in its length: ICU rewrites its buffer
    // once per label, which is quadratic on domains of many labels, so long domains go to ICU in
    // pieces of whole labels of about `piece_bytes` each. The result is the same as one call on
    // the whole domain.
    std::optional<std::string> to_ascii_in_pieces(std::string_view domain,
                                                  std::size_t piece_bytes) const;

private:
    struct Result {
        bool ok = false;           // ICU ran; `errors` and `ascii` are meaningful
        std::uint32_t errors = 0;  // the UIDNA_ERROR_... bits ICU recorded
        std::string ascii;
    };
    Result run(std::string_view domain) const;
    bool has_bidi_error(std::string_view domain) const;
    bool holds_rtl_label(std::string_view piece) const;
    bool breaks_bidi_rule(std::string_view piece) const;

    IcuFunctions m_functions;
    UIDNA* m_converter = nullptr;
};

}  // namespace kelvo::url::idna
