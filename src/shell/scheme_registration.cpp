/*
 * Accepts only a name that starts with a lowercase ASCII letter and continues with lowercase
 * letters, digits, '+', '-' or '.'.
 */
#include "shell/scheme_registration.h"

namespace kelvo::shell {

bool is_registrable_scheme(std::string_view scheme) {
    if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') {
        return false;
    }
    for (char c : scheme) {
        const bool fits =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!fits) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvo::shell
