// The IDNA step of the host parser: UTS 46 ToASCII for international domain names.
//
// Each platform supplies one implementation, chosen by the build: ICU's UTS 46 processing where
// ICU is a library of ours (idna_icu.cpp), the system's own IDNA service elsewhere.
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

}  // namespace kelvo::url::idna
