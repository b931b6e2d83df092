// The basic URL parser, the URL serializer and the URL getters.
// https://url.spec.whatwg.org/#url-parsing
#include "url/url.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/utf8.h"
#include "url/encode.h"

namespace kelvo::url {

namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// The special schemes, and every other scheme.
enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

SchemeType scheme_type(std::string_view scheme) {
    switch (scheme.size()) {
        case 2:
            return scheme == "ws" ? SchemeType::Ws : SchemeType::NotSpecial;
        case 3:
            if (scheme == "wss") {
                return SchemeType::Wss;
            }
            return scheme == "ftp" ? SchemeType::Ftp : SchemeType::NotSpecial;
        case 4:
            if (scheme == "http") {
                return SchemeType::Http;
            }
            return scheme == "file" ? SchemeType::File : SchemeType::NotSpecial;
        case 5:
            return scheme == "https" ? SchemeType::Https : SchemeType::NotSpecial;
        default:
            return SchemeType::NotSpecial;
    }
}

// https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port_of(SchemeType type) {
    switch (type) {
        case SchemeType::Http:
        case SchemeType::Ws:
            return 80;
        case SchemeType::Https:
        case SchemeType::Wss:
            return 443;
        case SchemeType::Ftp:
            return 21;
        case SchemeType::File:
        case SchemeType::NotSpecial:
            break;
    }
    return std::nullopt;
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// A URL record while the parser builds it.
//
// The path is held serialized: a list path as "/" followed by each segment ("/a/b" is « a, b »,
// "" is « », "/" is « "" »); an opaque path as its text. Shortening a list path cuts at its last
// "/", and the path serializer has nothing left to do.
struct Record {
    std::string scheme;
    SchemeType type = SchemeType::NotSpecial;
    std::string username;
    std::string password;
    HostType host_type = HostType::None;
    std::string host;  // serialized
    std::optional<std::uint16_t> port;
    std::string path;
    bool opaque_path = false;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    bool is_special() const { return type != SchemeType::NotSpecial; }

    void set_host(Host h) {
        host_type = h.type;
        host = std::move(h.serialized);
    }
};

constexpr int kEof = -1;

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
    // Its length is greater than or equal to 2 and its first two code points are a Windows drive
    // letter.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    // Its length is 2 or its third code point is U+002F (/), U+005C (\), U+003F (?), or U+0023 (#).
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
           equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// The first segment of a serialized list path.
std::string_view first_segment(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(Record& url) {
    // 1. Assert: url does not have an opaque path.
    // 2. Let path be url's path.
    std::string& path = url.path;
    // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive
    //    letter, then return.
    if (url.type == SchemeType::File && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
        return;
    }
    // 4. Remove path's last item, if any.
    const std::size_t last = path.rfind('/');
    if (last != std::string::npos) {
        path.resize(last);
    }
}

bool is_scheme_code_point(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_segment_end(char c) {
    return c == '/' || c == '?' || c == '#';
}

bool is_special_segment_end(char c) {
    return c == '/' || c == '?' || c == '#' || c == '\\';
}

bool is_c0_control_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

bool is_ascii_tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// The input as the state machine reads it: valid UTF-8, without leading and trailing C0 controls
// and spaces, and without ASCII tabs and newlines. `storage` holds it when it had to change.
// True when `text` holds an ASCII tab or newline or a byte that is not ASCII. Reads eight bytes at
// a time: most URLs have neither.
bool has_tab_newline_or_non_ascii(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        // A byte below 0x0E or above 0x7F sets its high bit here (and at worst a byte above it,
        // which only sends the block to the exact check).
        if ((((word - kOnes * 0x0E) | word) & kHigh) != 0) {
            break;
        }
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_ascii_tab_or_newline(c) || static_cast<unsigned char>(c) >= 0x80) {
            return true;
        }
    }
    return false;
}

// The input as the state machine reads it: valid UTF-8, without leading and trailing C0 controls
// and spaces, and without ASCII tabs and newlines. `storage` holds it when it had to change.
std::string_view prepare_input(std::string_view input, std::string& storage) {
    const bool unusual = has_tab_newline_or_non_ascii(input);
    // NOTE: the parser takes UTF-8 bytes rather than a scalar value string. Bytes that are not
    // UTF-8 reach it the way a browser hands them over: each maximal invalid subpart as U+FFFD.
    if (unusual && !utf8::is_valid(input)) {
        storage = utf8::decode_lossy(input);
        input = storage;
    }
    // Remove any leading and trailing C0 control or space from input.
    while (!input.empty() && is_c0_control_or_space(input.front())) {
        input.remove_prefix(1);
    }
    while (!input.empty() && is_c0_control_or_space(input.back())) {
        input.remove_suffix(1);
    }
    // 3. Remove all ASCII tab or newline from input.
    if (!unusual || std::none_of(input.begin(), input.end(), is_ascii_tab_or_newline)) {
        return input;
    }
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (!is_ascii_tab_or_newline(c)) {
            cleaned.push_back(c);
        }
    }
    storage = std::move(cleaned);
    return storage;
}

// https://url.spec.whatwg.org/#concept-basic-url-parser
//
// NOTE: without the url and state override arguments (the host never changes a URL component
// through a setter) and with UTF-8 as the only encoding; validation errors are not reported.
class BasicUrlParser {
public:
    BasicUrlParser(std::string_view input, const Url* base) : m_base(base) {
        // 1. If url is not given: set url to a new URL; remove any leading and trailing C0
        //    control or space from input.
        // 2-3. Remove all ASCII tab or newline from input.
        m_input = prepare_input(input, m_storage);
    }

    std::optional<Record> run();

private:
    int at(std::ptrdiff_t p) const {
        return p < size() ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(p)]) : kEof;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_input.size()); }
    // remaining starts with `ch`.
    bool remaining_starts_with(char ch) const { return at(m_pointer + 1) == ch; }
    // The code point substring from pointer to the end of input.
    std::string_view rest() const { return m_input.substr(static_cast<std::size_t>(m_pointer)); }
    // The text of input from `start` up to the pointer.
    std::string_view since(std::ptrdiff_t start) const {
        return m_input.substr(static_cast<std::size_t>(start),
                              static_cast<std::size_t>(m_pointer - start));
    }
    bool is_slash(int c) const { return c == '/' || (m_url.is_special() && c == '\\'); }

    // Sets state to authority state; its buffer starts after the pointer.
    void enter_authority() {
        m_state = State::Authority;
        m_buffer_start = m_pointer + 1;
        m_at_sign_seen = false;
        m_password_token_seen = false;
    }

    // Step 1 of the special relative or authority state and the special authority slashes state:
    // if c is U+002F (/) and remaining starts with U+002F (/), then set state to special authority
    // ignore slashes state and increase pointer by 1. Step 2 of both: otherwise set state to
    // `otherwise` and decrease pointer by 1.
    void two_slashes_or(int c, State otherwise) {
        if (c == '/' && remaining_starts_with('/')) {
            m_state = State::SpecialAuthorityIgnoreSlashes;
            ++m_pointer;
        } else {
            m_state = otherwise;
            --m_pointer;
        }
    }

    // Set url's query to the empty string and state to query state.
    void start_query() {
        m_url.has_query = true;
        m_url.query.clear();
        m_state = State::Query;
    }
    // Set url's fragment to the empty string and state to fragment state.
    void start_fragment() {
        m_url.has_fragment = true;
        m_url.fragment.clear();
        m_state = State::Fragment;
    }
    // Set url's query to null.
    void clear_query() {
        m_url.has_query = false;
        m_url.query.clear();
    }

    void copy_scheme_from_base() {
        m_url.scheme = std::string(m_base->scheme());
        m_url.type = scheme_type(m_url.scheme);
    }
    // Url's username, password, host and port to base's.
    void copy_authority_from_base() {
        m_url.username = std::string(m_base->username());
        m_url.password = std::string(m_base->password());
        m_url.host_type = m_base->host_type();
        m_url.host = std::string(m_base->hostname());
        m_url.port = m_base->port_number();
    }
    void copy_query_from_base() {
        const auto query = m_base->query();
        m_url.has_query = query.has_value();
        m_url.query = std::string(query.value_or(std::string_view{}));
    }

    void scheme_state(int c);
    void no_scheme_state(int c, bool& failure);
    void relative_state(int c);
    void authority_state(int c, bool& failure);
    void host_state(int c, bool& failure);
    void port_state(int c, bool& failure);
    void file_state(int c);
    void file_slash_state(int c);
    void file_host_state(int c, bool& failure);
    void path_start_state(int c);
    void path_state();
    void opaque_path_state();
    void query_state();
    void fragment_state();

    std::string_view m_input;
    std::string m_storage;
    const Url* m_base;
    Record m_url;
    State m_state = State::SchemeStart;
    std::ptrdiff_t m_pointer = 0;
    std::string m_buffer;
    // The authority, host and file host states read their buffer straight from input: it starts
    // at m_buffer_start and ends at the pointer.
    std::ptrdiff_t m_buffer_start = 0;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    std::uint32_t m_port_value = 0;
    bool m_port_has_digits = false;
    // The path state writes each segment straight into the path; this is where the segment being
    // read starts (its "/").
    bool m_segment_open = false;
    std::size_t m_segment_start = 0;
};

std::optional<Record> BasicUrlParser::run() {
    bool failure = false;
    // 9. Keep running the following state machine by switching on state. If after a run pointer
    //    points to the EOF code point, go to the next step. Otherwise, increase pointer by 1 and
    //    continue with the state machine.
    for (;; ++m_pointer) {
        const int c = at(m_pointer);
        switch (m_state) {
            // https://url.spec.whatwg.org/#scheme-start-state
            case State::SchemeStart:
                // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to
                //    scheme state.
                if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                    m_buffer.push_back(ascii_lower(static_cast<char>(c)));
                    m_state = State::Scheme;
                }
                // 2. Otherwise, set state to no scheme state and decrease pointer by 1.
                else {
                    m_state = State::NoScheme;
                    --m_pointer;
                }
                break;

            case State::Scheme:
                scheme_state(c);
                break;

            case State::NoScheme:
                no_scheme_state(c, failure);
                break;

            // https://url.spec.whatwg.org/#special-relative-or-authority-state
            case State::SpecialRelativeOrAuthority:
                // 2. Otherwise, set state to relative state and decrease pointer by 1.
                two_slashes_or(c, State::Relative);
                break;

            // https://url.spec.whatwg.org/#path-or-authority-state
            case State::PathOrAuthority:
                // 1. If c is U+002F (/), then set state to authority state.
                if (c == '/') {
                    enter_authority();
                }
                // 2. Otherwise, set state to path state, and decrease pointer by 1.
                else {
                    m_state = State::Path;
                    --m_pointer;
                }
                break;

            case State::Relative:
                relative_state(c);
                break;

            // https://url.spec.whatwg.org/#relative-slash-state
            case State::RelativeSlash:
                // 1. If url is special and c is U+002F (/) or U+005C (\), then set state to
                //    special authority ignore slashes state.
                if (m_url.is_special() && (c == '/' || c == '\\')) {
                    m_state = State::SpecialAuthorityIgnoreSlashes;
                }
                // 2. Otherwise, if c is U+002F (/), then set state to authority state.
                else if (c == '/') {
                    enter_authority();
                }
                // 3. Otherwise, set url's username, password, host and port to base's, state to
                //    path state, and then, decrease pointer by 1.
                else {
                    copy_authority_from_base();
                    m_state = State::Path;
                    --m_pointer;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-slashes-state
            case State::SpecialAuthoritySlashes:
                // 2. Otherwise, set state to special authority ignore slashes state and decrease
                //    pointer by 1.
                two_slashes_or(c, State::SpecialAuthorityIgnoreSlashes);
                break;

            // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
            case State::SpecialAuthorityIgnoreSlashes:
                // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority state
                //    and decrease pointer by 1.
                if (c != '/' && c != '\\') {
                    --m_pointer;
                    enter_authority();
                }
                // 2. Otherwise, (validation error and) go on.
                break;

            case State::Authority:
                authority_state(c, failure);
                break;

            case State::Host:
                host_state(c, failure);
                break;

            case State::Port:
                port_state(c, failure);
                break;

            case State::File:
                file_state(c);
                break;

            case State::FileSlash:
                file_slash_state(c);
                break;

            case State::FileHost:
                file_host_state(c, failure);
                break;

            case State::PathStart:
                path_start_state(c);
                break;

            case State::Path:
                path_state();
                break;

            case State::OpaquePath:
                opaque_path_state();
                break;

            case State::Query:
                query_state();
                break;

            case State::Fragment:
                fragment_state();
                break;
        }
        if (failure) {
            return std::nullopt;
        }
        if (m_pointer >= size()) {
            break;
        }
    }
    // 10. Return url.
    return std::move(m_url);
}

// https://url.spec.whatwg.org/#scheme-state
void BasicUrlParser::scheme_state(int c) {
    // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.), append c,
    //    lowercased, to buffer. (A whole run of them in one go.)
    while (c != kEof && is_scheme_code_point(static_cast<char>(c))) {
        m_buffer.push_back(ascii_lower(static_cast<char>(c)));
        c = at(++m_pointer);
    }
    // 2. Otherwise, if c is U+003A (:), then:
    if (c == ':') {
        // 2.2. Set url's scheme to buffer.
        m_url.scheme = std::move(m_buffer);
        m_url.type = scheme_type(m_url.scheme);
        // 2.4. Set buffer to the empty string.
        m_buffer.clear();
        // 2.5. If url's scheme is "file", then set state to file state.
        if (m_url.type == SchemeType::File) {
            m_state = State::File;
        }
        // 2.6. Otherwise, if url is special, base is non-null, and base's scheme is url's
        //      scheme, set state to special relative or authority state.
        else if (m_url.is_special() && m_base != nullptr && m_base->scheme() == m_url.scheme) {
            m_state = State::SpecialRelativeOrAuthority;
        }
        // 2.7. Otherwise, if url is special, set state to special authority slashes state.
        else if (m_url.is_special()) {
            m_state = State::SpecialAuthoritySlashes;
        }
        // 2.8. Otherwise, if remaining starts with an U+002F (/), set state to path or authority
        //      state and increase pointer by 1.
        else if (remaining_starts_with('/')) {
            m_state = State::PathOrAuthority;
            ++m_pointer;
        }
        // 2.9. Otherwise, set url's path to the empty string and set state to opaque path state.
        else {
            m_url.opaque_path = true;
            m_state = State::OpaquePath;
        }
        return;
    }
    // 3. Otherwise, set buffer to the empty string, state to no scheme state, and start over
    //    (from the first code point in input).
    m_buffer.clear();
    m_state = State::NoScheme;
    m_pointer = -1;
}

// https://url.spec.whatwg.org/#no-scheme-state
void BasicUrlParser::no_scheme_state(int c, bool& failure) {
    // 1. If base is null, or base has an opaque path and c is not U+0023 (#), return failure.
    if (m_base == nullptr || (m_base->has_opaque_path() && c != '#')) {
        failure = true;
        return;
    }
    // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's scheme to base's
    //    scheme, url's path to base's path, url's query to base's query, url's fragment to the
    //    empty string, and set state to fragment state.
    if (m_base->has_opaque_path()) {
        copy_scheme_from_base();
        m_url.path = std::string(m_base->pathname());
        m_url.opaque_path = true;
        copy_query_from_base();
        start_fragment();
    }
    // 3. Otherwise, if base's scheme is not "file", set state to relative state and decrease
    //    pointer by 1.
    else if (m_base->scheme() != "file") {
        m_state = State::Relative;
        --m_pointer;
    }
    // 4. Otherwise, set state to file state and decrease pointer by 1.
    else {
        m_state = State::File;
        --m_pointer;
    }
}

// https://url.spec.whatwg.org/#relative-state
void BasicUrlParser::relative_state(int c) {
    // 1. Assert: base's scheme is not "file".
    // 2. Set url's scheme to base's scheme.
    copy_scheme_from_base();
    // 3. If c is U+002F (/), then set state to relative slash state.
    // 4. Otherwise, if url is special and c is U+005C (\), set state to relative slash state.
    if (is_slash(c)) {
        m_state = State::RelativeSlash;
        return;
    }
    // 5.1. Set url's username, password, host, port to base's, url's path to a clone of base's
    //      path, and url's query to base's query.
    copy_authority_from_base();
    m_url.path = std::string(m_base->pathname());
    copy_query_from_base();
    // 5.2. If c is U+003F (?), then set url's query to the empty string, and state to query
    //      state.
    if (c == '?') {
        start_query();
    }
    // 5.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
    //      fragment state.
    else if (c == '#') {
        start_fragment();
    }
    // 5.4. Otherwise, if c is not the EOF code point: set url's query to null, shorten url's
    //      path, set state to path state and decrease pointer by 1.
    else if (c != kEof) {
        clear_query();
        shorten_path(m_url);
        m_state = State::Path;
        --m_pointer;
    }
}

// https://url.spec.whatwg.org/#authority-state
void BasicUrlParser::authority_state(int c, bool& failure) {
    // 3. Otherwise, append c to buffer. (The buffer is the input since m_buffer_start, so a run of
    //    such code points only moves the pointer.)
    while (c != kEof && c != '@' && !is_slash(c) && c != '?' && c != '#') {
        c = at(++m_pointer);
    }
    // 1. If c is U+0040 (@), then:
    if (c == '@') {
        // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
        if (m_at_sign_seen) {
            (m_password_token_seen ? m_url.password : m_url.username) += "%40";
        }
        // 1.3. Set atSignSeen to true.
        m_at_sign_seen = true;
        // 1.4. For each codePoint in buffer:
        for (char cp : since(m_buffer_start)) {
            // 1.4.1. If codePoint is U+003A (:) and passwordTokenSeen is false, then set
            //        passwordTokenSeen to true and continue.
            if (cp == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            // 1.4.2-4. UTF-8 percent-encode codePoint using the userinfo percent-encode set and
            //          append the result to url's password if passwordTokenSeen is true,
            //          otherwise to url's username.
            append_encoded(m_password_token_seen ? m_url.password : m_url.username, cp,
                           detail::kUserinfoSet);
        }
        // 1.5. Set buffer to the empty string.
        m_buffer_start = m_pointer + 1;
    }
    // 2. Otherwise, if c is the EOF code point, U+002F (/), U+003F (?), or U+0023 (#), or url is
    //    special and c is U+005C (\), then:
    else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        // 2.1. If atSignSeen is true and buffer is the empty string, return failure.
        if (m_at_sign_seen && m_buffer_start == m_pointer) {
            failure = true;
            return;
        }
        // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the empty string,
        //      and set state to host state.
        m_pointer = m_buffer_start - 1;
        m_inside_brackets = false;
        m_state = State::Host;
    }
}

// https://url.spec.whatwg.org/#host-state
void BasicUrlParser::host_state(int c, bool& failure) {
    // 4. (A run of code points that the steps below only append to buffer, in one go.)
    while (c != kEof && c != ':' && !is_slash(c) && c != '?' && c != '#' && c != '[' && c != ']') {
        c = at(++m_pointer);
    }
    // 2. If c is U+003A (:) and insideBrackets is false, then:
    if (c == ':' && !m_inside_brackets) {
        // 2.1. If buffer is the empty string, return failure.
        const std::string_view buffer = since(m_buffer_start);
        if (buffer.empty()) {
            failure = true;
            return;
        }
        // 2.3. Let host be the result of host parsing buffer with url is not special.
        // 2.4. If host is failure, then return failure.
        auto host = parse_host(buffer, !m_url.is_special());
        if (!host) {
            failure = true;
            return;
        }
        // 2.5. Set url's host to host, buffer to the empty string, and state to port state.
        m_url.set_host(std::move(*host));
        m_port_value = 0;
        m_port_has_digits = false;
        m_state = State::Port;
    }
    // 3. Otherwise, if c is the EOF code point, U+002F (/), U+003F (?), or U+0023 (#), or url is
    //    special and c is U+005C (\), then decrease pointer by 1, and:
    else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        const std::string_view buffer = since(m_buffer_start);
        --m_pointer;
        // 3.1. If url is special and buffer is the empty string, return failure.
        if (m_url.is_special() && buffer.empty()) {
            failure = true;
            return;
        }
        // 3.3. Let host be the result of host parsing buffer with url is not special.
        // 3.4. If host is failure, then return failure.
        auto host = parse_host(buffer, !m_url.is_special());
        if (!host) {
            failure = true;
            return;
        }
        // 3.5. Set url's host to host, buffer to the empty string, and state to path start state.
        m_url.set_host(std::move(*host));
        m_state = State::PathStart;
    }
    // 4. Otherwise: if c is U+005B ([), set insideBrackets to true; if c is U+005D (]), set
    //    insideBrackets to false; append c to buffer.
    else if (c == '[') {
        m_inside_brackets = true;
    } else if (c == ']') {
        m_inside_brackets = false;
    }
}

// https://url.spec.whatwg.org/#port-state
void BasicUrlParser::port_state(int c, bool& failure) {
    // 1. If c is an ASCII digit, append c to buffer.
    if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
        // Anything past 65535 fails below; stop growing there so the value cannot overflow.
        if (m_port_value <= 65535) {
            m_port_value = m_port_value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        m_port_has_digits = true;
    }
    // 2. Otherwise, if c is the EOF code point, U+002F (/), U+003F (?), or U+0023 (#), or url is
    //    special and c is U+005C (\), then:
    else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        // 2.1. If buffer is not the empty string:
        if (m_port_has_digits) {
            // 2.1.2. If port is not a 16-bit unsigned integer, return failure.
            if (m_port_value > 65535) {
                failure = true;
                return;
            }
            // 2.1.3. Set url's port to null, if port is url's scheme's default port; otherwise to
            //        port.
            const auto port = static_cast<std::uint16_t>(m_port_value);
            if (default_port_of(m_url.type) == port) {
                m_url.port.reset();
            } else {
                m_url.port = port;
            }
        }
        // 2.3. Set state to path start state and decrease pointer by 1.
        m_state = State::PathStart;
        --m_pointer;
    }
    // 3. Otherwise, return failure.
    else {
        failure = true;
    }
}

// https://url.spec.whatwg.org/#file-state
void BasicUrlParser::file_state(int c) {
    // 1. Set url's scheme to "file".
    m_url.scheme = "file";
    m_url.type = SchemeType::File;
    // 2. Set url's host to the empty string.
    m_url.host_type = HostType::Empty;
    m_url.host.clear();
    // 3. If c is U+002F (/) or U+005C (\), then set state to file slash state.
    if (c == '/' || c == '\\') {
        m_state = State::FileSlash;
    }
    // 4. Otherwise, if base is non-null and base's scheme is "file":
    else if (m_base != nullptr && m_base->scheme() == "file") {
        // 4.1. Set url's host to base's host, url's path to a clone of base's path, and url's
        //      query to base's query.
        m_url.host_type = m_base->host_type();
        m_url.host = std::string(m_base->hostname());
        m_url.path = std::string(m_base->pathname());
        copy_query_from_base();
        // 4.2. If c is U+003F (?), then set url's query to the empty string and state to query
        //      state.
        if (c == '?') {
            start_query();
        }
        // 4.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
        //      fragment state.
        else if (c == '#') {
            start_fragment();
        }
        // 4.4. Otherwise, if c is not the EOF code point:
        else if (c != kEof) {
            // 4.4.1. Set url's query to null.
            clear_query();
            // 4.4.2. If the code point substring from pointer to the end of input does not start
            //        with a Windows drive letter, then shorten url's path.
            if (!starts_with_windows_drive_letter(rest())) {
                shorten_path(m_url);
            }
            // 4.4.3. Otherwise, set url's path to « ».
            else {
                m_url.path.clear();
            }
            // 4.4.4. Set state to path state and decrease pointer by 1.
            m_state = State::Path;
            --m_pointer;
        }
    }
    // 5. Otherwise, set state to path state, and decrease pointer by 1.
    else {
        m_state = State::Path;
        --m_pointer;
    }
}

// https://url.spec.whatwg.org/#file-slash-state
void BasicUrlParser::file_slash_state(int c) {
    // 1. If c is U+002F (/) or U+005C (\), then set state to file host state.
    if (c == '/' || c == '\\') {
        m_state = State::FileHost;
        m_buffer_start = m_pointer + 1;
        return;
    }
    // 2.1. If base is non-null and base's scheme is "file", then:
    if (m_base != nullptr && m_base->scheme() == "file") {
        // 2.1.1. Set url's host to base's host.
        m_url.host_type = m_base->host_type();
        m_url.host = std::string(m_base->hostname());
        // 2.1.2. If the code point substring from pointer to the end of input does not start with
        //        a Windows drive letter and base's path[0] is a normalized Windows drive letter,
        //        then append base's path[0] to url's path.
        const std::string_view base_first = first_segment(m_base->pathname());
        if (!starts_with_windows_drive_letter(rest()) &&
            is_normalized_windows_drive_letter(base_first)) {
            m_url.path += '/';
            m_url.path += base_first;
        }
    }
    // 2.2. Set state to path state, and decrease pointer by 1.
    m_state = State::Path;
    --m_pointer;
}

// https://url.spec.whatwg.org/#file-host-state
void BasicUrlParser::file_host_state(int c, bool& failure) {
    while (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
        c = at(++m_pointer);
    }
    // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or U+0023 (#), then
    //    decrease pointer by 1 and then:
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
        // 2. Otherwise, append c to buffer.
        return;
    }
    const std::string_view buffer = since(m_buffer_start);
    --m_pointer;
    // 1.1. If buffer is a Windows drive letter, set state to path state. (buffer is not reset
    //      here and instead used in the path state.)
    if (is_windows_drive_letter(buffer)) {
        m_segment_start = m_url.path.size();
        m_url.path += '/';
        m_url.path += buffer;
        m_segment_open = true;
        m_state = State::Path;
    }
    // 1.2. Otherwise, if buffer is the empty string, then set url's host to the empty string and
    //      state to path start state.
    else if (buffer.empty()) {
        m_url.host_type = HostType::Empty;
        m_url.host.clear();
        m_state = State::PathStart;
    }
    // 1.3. Otherwise:
    else {
        // 1.3.1. Let host be the result of host parsing buffer with url is not special.
        // 1.3.2. If host is failure, then return failure.
        auto host = parse_host(buffer, !m_url.is_special());
        if (!host) {
            failure = true;
            return;
        }
        // 1.3.3. If host is "localhost", then set host to the empty string.
        if (host->type == HostType::Domain && host->serialized == "localhost") {
            host = Host{HostType::Empty, ""};
        }
        // 1.3.4. Set url's host to host.
        m_url.set_host(std::move(*host));
        // 1.3.6. Set buffer to the empty string and state to path start state.
        m_state = State::PathStart;
    }
}

// https://url.spec.whatwg.org/#path-start-state
void BasicUrlParser::path_start_state(int c) {
    // 1. If url is special, then: set state to path state; if c is neither U+002F (/) nor U+005C
    //    (\), then decrease pointer by 1.
    if (m_url.is_special()) {
        m_state = State::Path;
        if (c != '/' && c != '\\') {
            --m_pointer;
        }
    }
    // 2. Otherwise, if c is U+003F (?), set url's query to the empty string and state to query
    //    state.
    else if (c == '?') {
        start_query();
    }
    // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
    //    fragment state.
    else if (c == '#') {
        start_fragment();
    }
    // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is not U+002F
    //    (/), then decrease pointer by 1.
    else if (c != kEof) {
        m_state = State::Path;
        if (c != '/') {
            --m_pointer;
        }
    }
}

// https://url.spec.whatwg.org/#path-state
//
// NOTE: the segment buffer is the tail of url's path (from m_segment_start, after its "/"), and
// the code points of one segment are consumed in one go; at the end of a segment the dot-segment
// rules drop or keep it.
void BasicUrlParser::path_state() {
    std::string& path = m_url.path;
    if (!m_segment_open) {
        m_segment_start = path.size();
        path += '/';
        m_segment_open = true;
    }
    // 2. Otherwise (c ends no segment): UTF-8 percent-encode c using the path percent-encode set
    //    and append the result to buffer.
    const std::size_t start = static_cast<std::size_t>(m_pointer);
    std::size_t end = start;
    if (m_url.is_special()) {
        while (end < m_input.size() && !is_special_segment_end(m_input[end])) {
            ++end;
        }
    } else {
        while (end < m_input.size() && !is_segment_end(m_input[end])) {
            ++end;
        }
    }
    append_encoded(path, m_input.substr(start, end - start), detail::kPathSet);
    m_pointer = static_cast<std::ptrdiff_t>(end);
    const int c = at(m_pointer);

    // 1. If c is the EOF code point or U+002F (/), or url is special and c is U+005C (\), or c is
    //    U+003F (?) or U+0023 (#), then:
    const bool slash = is_slash(c);
    const std::string_view buffer = std::string_view(path).substr(m_segment_start + 1);
    // 1.2. If buffer is a double-dot URL path segment, then:
    if (is_double_dot_segment(buffer)) {
        path.resize(m_segment_start);
        // 1.2.1. Shorten url's path.
        shorten_path(m_url);
        // 1.2.2. If neither c is U+002F (/), nor url is special and c is U+005C (\), append the
        //        empty string to url's path.
        if (!slash) {
            path += '/';
        }
    }
    // 1.3. Otherwise, if buffer is a single-dot URL path segment and if neither c is U+002F (/),
    //      nor url is special and c is U+005C (\), append the empty string to url's path.
    else if (is_single_dot_segment(buffer)) {
        path.resize(m_segment_start);
        if (!slash) {
            path += '/';
        }
    }
    // 1.4. Otherwise, if buffer is not a single-dot URL path segment, then:
    //      1.4.1. If url's scheme is "file", url's path is empty, and buffer is a Windows drive
    //             letter, then replace the second code point in buffer with U+003A (:).
    //      1.4.2. Append buffer to url's path.
    else if (m_url.type == SchemeType::File && m_segment_start == 0 &&
             is_windows_drive_letter(buffer)) {
        path[m_segment_start + 2] = ':';
    }
    // 1.5. Set buffer to the empty string.
    m_segment_open = false;
    // 1.6. If c is U+003F (?), then set url's query to the empty string and state to query state.
    if (c == '?') {
        start_query();
    }
    // 1.7. If c is U+0023 (#), then set url's fragment to the empty string and state to fragment
    //      state.
    if (c == '#') {
        start_fragment();
    }
}

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
void BasicUrlParser::opaque_path_state() {
    // The path runs to the first U+003F (?) or U+0023 (#), or to the end of input.
    const std::size_t start = static_cast<std::size_t>(m_pointer);
    std::size_t end = start;
    while (end < m_input.size() && m_input[end] != '?' && m_input[end] != '#') {
        ++end;
    }
    // 3. If c is U+0020 SPACE: if remaining starts with U+003F (?) or U+0023 (#), then append
    //    "%20" to url's path; otherwise append U+0020 SPACE to url's path.
    // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c using the C0 control
    //    percent-encode set and append the result to url's path.
    std::string_view text = m_input.substr(start, end - start);
    const bool space_before_delimiter = end < m_input.size() && !text.empty() && text.back() == ' ';
    if (space_before_delimiter) {
        text.remove_suffix(1);
    }
    append_encoded(m_url.path, text, detail::kC0ControlSet);
    if (space_before_delimiter) {
        m_url.path += "%20";
    }
    m_pointer = static_cast<std::ptrdiff_t>(end);
    // 1. If c is U+003F (?), then set url's query to the empty string and state to query state.
    if (end < m_input.size() && m_input[end] == '?') {
        start_query();
    }
    // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the empty string and state to
    //    fragment state.
    else if (end < m_input.size()) {
        start_fragment();
    }
}

// https://url.spec.whatwg.org/#query-state
void BasicUrlParser::query_state() {
    // The query runs to the first U+0023 (#) or the end of input; it is percent-encoded at once.
    const std::size_t start = static_cast<std::size_t>(m_pointer);
    std::size_t end = m_input.find('#', start);
    if (end == std::string_view::npos) {
        end = m_input.size();
    }
    // 2.1. Let queryPercentEncodeSet be the special-query percent-encode set if url is special;
    //      otherwise the query percent-encode set.
    // 2.2. Percent-encode after encoding, with encoding, buffer, and queryPercentEncodeSet, and
    //      append the result to url's query.
    append_encoded(m_url.query, m_input.substr(start, end - start),
                   m_url.is_special() ? detail::kSpecialQuerySet : detail::kQuerySet);
    m_pointer = static_cast<std::ptrdiff_t>(end);
    // 2.4. If c is U+0023 (#), then set url's fragment to the empty string and state to fragment
    //      state.
    if (end < m_input.size()) {
        start_fragment();
    }
}

// https://url.spec.whatwg.org/#fragment-state
void BasicUrlParser::fragment_state() {
    // 1. If c is not the EOF code point: UTF-8 percent-encode c using the fragment percent-encode
    //    set and append the result to url's fragment.
    const std::size_t start = static_cast<std::size_t>(m_pointer);
    if (start < m_input.size()) {
        append_encoded(m_url.fragment, m_input.substr(start), detail::kFragmentSet);
    }
    m_pointer = size();
}

}  // namespace

// Turns a finished URL record into a Url: the URL serializer, recording where each component
// lands in the href. The href is built in the path's buffer, so a long path is not copied again.
class UrlBuilder {
public:
    // https://url.spec.whatwg.org/#concept-url-serializer
    static Url build(Record&& record) {
        Url url;
        const bool has_host = record.host_type != HostType::None;
        const bool credentials = !record.username.empty() || !record.password.empty();
        char port_text[8];
        std::size_t port_length = 0;
        if (record.port) {
            port_length = static_cast<std::size_t>(
                std::to_chars(port_text, port_text + sizeof(port_text), *record.port).ptr -
                port_text);
        }
        // 3. If url's host is null, url does not have an opaque path, url's path's size is
        //    greater than 1, and url's path[0] is the empty string, then append U+002F (/)
        //    followed by U+002E (.) to output.
        const bool slash_dot = !has_host && !record.opaque_path && record.path.size() > 1 &&
                               record.path[0] == '/' && record.path[1] == '/';

        // Everything before the path, measured first.
        std::size_t prefix = record.scheme.size() + 1;
        if (has_host) {
            prefix += 2 + record.username.size() + record.host.size();
            prefix += record.password.empty() ? 0 : 1 + record.password.size();
            prefix += credentials ? 1 : 0;
            prefix += record.port ? 1 + port_length : 0;
        } else if (slash_dot) {
            prefix += 2;
        }
        std::string output = std::move(record.path);
        output.reserve(prefix + output.size() + (record.has_query ? 1 + record.query.size() : 0) +
                       (record.has_fragment ? 1 + record.fragment.size() : 0));
        output.insert(0, prefix, '\0');
        std::size_t at = 0;
        char* const data = output.data();
        const auto put = [&](std::string_view text) {
            if (!text.empty()) {
                std::memcpy(data + at, text.data(), text.size());
            }
            at += text.size();
        };
        // 1. Let output be url's scheme and U+003A (:) concatenated.
        put(record.scheme);
        url.m_scheme_end = at;
        put(":");
        // 2. If url's host is non-null:
        if (has_host) {
            // 2.1. Append "//" to output.
            put("//");
            // 2.2. If url includes credentials, then append url's username, then U+003A (:) and
            //      url's password if the password is not the empty string, then U+0040 (@).
            url.m_username_start = at;
            put(record.username);
            url.m_username_end = at;
            if (!record.password.empty()) {
                put(":");
            }
            url.m_password_start = at;
            put(record.password);
            url.m_password_end = at;
            if (credentials) {
                put("@");
            }
            // 2.3. Append url's host, serialized, to output.
            url.m_host_start = at;
            put(record.host);
            url.m_host_end = at;
            // 2.4. If url's port is non-null, append U+003A (:) followed by url's port,
            //      serialized, to output.
            if (record.port) {
                put(":");
                put(std::string_view(port_text, port_length));
            }
            url.m_port_end = at;
        } else {
            if (slash_dot) {
                put("/.");
            }
            url.m_username_start = url.m_username_end = at;
            url.m_password_start = url.m_password_end = at;
            url.m_host_start = url.m_host_end = url.m_port_end = at;
        }
        // 4. Append the result of URL path serializing url to output. (It is there already.)
        url.m_path_start = at;
        // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
        if (record.has_query) {
            url.m_query_start = output.size();
            output += '?';
            output += record.query;
        }
        // 6. If exclude fragment is false and url's fragment is non-null, then append U+0023 (#),
        //    followed by url's fragment, to output.
        if (record.has_fragment) {
            url.m_fragment_start = output.size();
            output += '#';
            output += record.fragment;
        }
        url.m_href = std::move(output);
        url.m_port = record.port;
        url.m_host_type = record.host_type;
        url.m_opaque_path = record.opaque_path;
        return url;
    }
};

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    auto record = BasicUrlParser(input, base).run();
    if (!record) {
        return std::nullopt;
    }
    return UrlBuilder::build(std::move(*record));
}

// https://url.spec.whatwg.org/#api-url-parser
std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
    // 2.1. Set parsedBase to the result of running the basic URL parser on base.
    // 2.2. If parsedBase is failure, then return failure.
    const auto parsed_base = parse(base);
    if (!parsed_base) {
        return std::nullopt;
    }
    // 3. Return the result of running the basic URL parser on url with parsedBase.
    return parse(input, &*parsed_base);
}

std::string_view Url::protocol() const {
    return std::string_view(m_href).substr(0, m_scheme_end + 1);
}

std::string_view Url::scheme() const {
    return std::string_view(m_href).substr(0, m_scheme_end);
}

std::string_view Url::username() const {
    return std::string_view(m_href).substr(m_username_start, m_username_end - m_username_start);
}

std::string_view Url::password() const {
    return std::string_view(m_href).substr(m_password_start, m_password_end - m_password_start);
}

std::string_view Url::host() const {
    return std::string_view(m_href).substr(m_host_start, m_port_end - m_host_start);
}

std::string_view Url::hostname() const {
    return std::string_view(m_href).substr(m_host_start, m_host_end - m_host_start);
}

std::string_view Url::port() const {
    if (m_port_end == m_host_end) {
        return {};
    }
    return std::string_view(m_href).substr(m_host_end + 1, m_port_end - m_host_end - 1);
}

std::string_view Url::pathname() const {
    std::size_t end = m_href.size();
    if (m_query_start != std::string::npos) {
        end = m_query_start;
    } else if (m_fragment_start != std::string::npos) {
        end = m_fragment_start;
    }
    return std::string_view(m_href).substr(m_path_start, end - m_path_start);
}

std::optional<std::string_view> Url::query() const {
    if (m_query_start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end =
        m_fragment_start == std::string::npos ? m_href.size() : m_fragment_start;
    return std::string_view(m_href).substr(m_query_start + 1, end - m_query_start - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (m_fragment_start == std::string::npos) {
        return std::nullopt;
    }
    return std::string_view(m_href).substr(m_fragment_start + 1);
}

// https://url.spec.whatwg.org/#dom-url-search
std::string_view Url::search() const {
    // 1. If this's URL's query is either null or the empty string, then return the empty string.
    const auto q = query();
    if (!q || q->empty()) {
        return {};
    }
    // 2. Return U+003F (?), followed by this's URL's query.
    return std::string_view(m_href).substr(m_query_start, q->size() + 1);
}

// https://url.spec.whatwg.org/#dom-url-hash
std::string_view Url::hash() const {
    // 1. If this's URL's fragment is either null or the empty string, then return the empty
    //    string.
    if (m_fragment_start == std::string::npos || m_fragment_start + 1 == m_href.size()) {
        return {};
    }
    // 2. Return U+0023 (#), followed by this's URL's fragment.
    return std::string_view(m_href).substr(m_fragment_start);
}

bool Url::is_special() const {
    return scheme_type(scheme()) != SchemeType::NotSpecial;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port) {
        return m_port;
    }
    return default_port(scheme());
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
    const std::string_view s = scheme();
    // "blob":
    if (s == "blob") {
        // 1. (No blob URL entries: this library keeps no blob URL store.)
        // 2. Let pathURL be the result of parsing the result of URL path serializing url.
        const auto path_url = parse(pathname());
        // 3. If pathURL is failure, then return a new opaque origin.
        // 4. If pathURL's scheme is "http", "https", or "file", then return pathURL's origin.
        if (path_url && (path_url->scheme() == "http" || path_url->scheme() == "https" ||
                         path_url->scheme() == "file")) {
            return path_url->origin();
        }
        // 5. Return a new opaque origin.
        return Origin::opaque();
    }
    switch (scheme_type(s)) {
        // "ftp", "http", "https", "ws", "wss": return the tuple origin (url's scheme, url's host,
        // url's port, null).
        case SchemeType::Ftp:
        case SchemeType::Http:
        case SchemeType::Https:
        case SchemeType::Ws:
        case SchemeType::Wss:
            return Origin::tuple(std::string(s), std::string(hostname()), m_port);
        // "file": left to the implementation; when in doubt, return a new opaque origin.
        // NOTE: opaque, as browsers treat file URLs: no file URL is same origin with another.
        case SchemeType::File:
        // Otherwise: return a new opaque origin.
        case SchemeType::NotSpecial:
            break;
    }
    return Origin::opaque();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    return default_port_of(scheme_type(scheme));
}

}  // namespace kelvo::url
