// Page security settings and the content-security policy of the local pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/constants.h"
#include "config/permissions.h"

namespace kelvo::config {

// Page scripts reach the shell's command layer directly: the shell has no isolation layer.
enum class IsolationMode : std::uint8_t { None };

struct FileProtocolSettings {
    bool enabled = false;
    std::vector<std::string> scope;  // paths the protocol may serve when enabled

    bool operator==(const FileProtocolSettings&) const = default;
};

struct SecuritySettings {
    // Sent, completed with the page's nonces, with every local HTML page.
    std::string content_security_policy;
    std::vector<Capability> compiled_capabilities;  // none: capabilities are added at run time
    bool freeze_prototypes = false;
    IsolationMode isolation = IsolationMode::None;
    FileProtocolSettings file_protocol;
    std::vector<std::pair<std::string, std::string>> extra_headers;  // name, value
    // Directives to which the local-page server may add no nonce or hash.
    std::vector<std::string> locked_directives;

    bool operator==(const SecuritySettings&) const = default;
};

struct PolicyDirective {
    std::string name;
    std::vector<std::string> sources;

    bool operator==(const PolicyDirective&) const = default;
};

// The local pages' policy as directives, in order, for the given app origin (an origin text:
// scheme, "://" and host, no trailing "/").
std::vector<PolicyDirective> local_page_policy_directives(std::string_view app_origin);

// The directives' text: each name and its sources joined by single spaces, the directives joined
// by "; ", no ";" at the end.
std::string serialize_policy(const std::vector<PolicyDirective>& directives);

// Takes a policy text apart: split at each ";", each piece trimmed of ASCII white space and split
// at spaces; the first word is the directive's name, the others its sources. Empty pieces and
// empty words are skipped.
std::vector<PolicyDirective> parse_policy(std::string_view text);

// The configured policy (238 bytes for a 16-character app origin).
std::string local_page_policy(std::string_view app_origin = default_app_origin);

// The settings as compiled in: the policy above, everything else off or empty.
SecuritySettings security_settings();

}  // namespace kelvo::config
