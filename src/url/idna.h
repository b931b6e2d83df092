// The IDNA step of the host parser: UTS 46 ToASCII for international domain names.
//
// Each platform supplies one implementation, chosen by the build: ICU's UTS 46 processing with the
// system's ICU, loaded when the first international name comes (idna_icu.cpp), the system's own
// IDNA service on Windows (idna_win32.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::url::idna {

// UTS 46 ToASCII of `domain` (UTF-8) with CheckHyphens off, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off, non-transitional processing, VerifyDnsLength off and invalid Punycode not
// ignored. Empty when ToASCII records an error. The caller lower-cases pure ASCII domains itself
// and checks the result for forbidden code points.
std::optional<std::string> to_ascii(std::string_view domain);

// The Unicode version of the IDNA mapping table behind to_ascii ("15.0"), or "" when unknown.
std::string_view unicode_version();

// Whether to_ascii is UTS 46 processing proper (the system's ICU; false where it is missing). The
// Windows build falls back to the system's IdnToAscii where the system has no ICU (before
// Windows 10, and under Wine); that follows IDNA2008 with Windows' own mapping rules instead, so
// international names that UTS 46 maps or refuses otherwise may come out differently there.
bool processes_uts46();

}  // namespace kelvo::url::idna
