// Origins and their ASCII serialization.
// https://html.spec.whatwg.org/multipage/browsers.html#origin
#include "url/url.h"

namespace kelvo::url {

Origin Origin::opaque() {
    Origin origin;
    // The identity of the allocation is the identity of the origin.
    origin.m_opaque_id = std::make_shared<const OpaqueId>();
    return origin;
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin origin;
    origin.m_scheme = std::move(scheme);
    origin.m_host = std::move(host);
    origin.m_port = port;
    return origin;
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
    // 1. If origin is an opaque origin, then return "null".
    if (is_opaque()) {
        return "null";
    }
    // 2. Otherwise, let result be origin's scheme.
    // 3. Append "://" to result.
    // 4. Append origin's host, serialized, to result.
    std::string result = m_scheme + "://" + m_host;
    // 5. If origin's port is non-null, append a U+003A COLON character (:), and origin's port,
    //    serialized, to result.
    if (m_port) {
        result += ':';
        result += std::to_string(*m_port);
    }
    // 6. Return result.
    return result;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
bool operator==(const Origin& a, const Origin& b) {
    // 1. If A and B are the same opaque origin, then return true.
    if (a.is_opaque() || b.is_opaque()) {
        return a.m_opaque_id == b.m_opaque_id;
    }
    // 2. If A and B are both tuple origins and their schemes, hosts, and port are identical, then
    //    return true.
    // NOTE: hosts are held serialized; a serialized host is canonical, so equal hosts have equal
    // serializations.
    return a.m_scheme == b.m_scheme && a.m_host == b.m_host && a.m_port == b.m_port;
}

}  // namespace kelvo::url
