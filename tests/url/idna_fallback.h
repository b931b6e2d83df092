// Where the IDNA step differs when it is not UTS 46 processing: the Windows build on a system
// without its own ICU (Windows before 10 version 1903, and Wine, which the tests run under) uses
// the system's IdnToAscii, which maps by IDNA2003's rules as Wine has it.
#pragma once

#include <string_view>

#include "url/idna.h"

namespace kelvo::url::testing {

// Why `input` (a test case's input, as the test names it) gives another answer when the IDNA
// step is IdnToAscii; nullptr when it gives the same.
inline const char* idn_to_ascii_difference(std::string_view input) {
    static constexpr const char* kSharpS =
        "U+00DF (sharp s): IdnToAscii maps it to \"ss\" (transitional), UTS 46 keeps it";
    static constexpr const char* kJoiner =
        "U+200C (zero width non-joiner): IdnToAscii drops it, UTS 46 refuses it out of context";
    static constexpr const char* kPunycode =
        "\"xn--a\": IdnToAscii passes the invalid Punycode label, UTS 46 refuses it";
    static constexpr struct {
        std::string_view input;
        const char* reason;
    } cases[] = {
        {"https://fa\u00df.ExAmPlE/", kSharpS},
        {"fa\u00df.example", kSharpS},
        {"a\u200Cb", kJoiner},
        {"xn--a.\u00df", kPunycode},
    };
    if (idna::processes_uts46()) {
        return nullptr;
    }
    for (const auto& c : cases) {
        if (c.input == input) {
            return c.reason;
        }
    }
    return nullptr;
}

}  // namespace kelvo::url::testing
