/*
 * Produces the text of a URL handler's desktop entry, and edits the text of a mimeapps.list so
 * that a handler becomes the first default for some MIME types. handler_desktop_entry builds its
 * Name key with escape_value and its Exec key with exec_argument. with_default_application splits
 * the list into lines and rewrites the matching keys of the defaults group with default_line. It
 * then inserts lines for the types it did not find and joins all the lines back with line feeds.
 * Only text goes in and out; nothing here touches files.
 */
#include "shell/linux/desktop_entry.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace kelvo::shell::linux_desktop {
namespace {

constexpr std::string_view defaults_group = "[Default Applications]";

// Strips spaces, tabs and carriage returns from both ends; text made only of these gives an empty
// view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A final line feed adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The entry line for `mime_type`: `desktop_id` first, then the applications `old_value` named,
// without `desktop_id` and without empty items.
std::string default_line(std::string_view mime_type, std::string_view old_value,
                         std::string_view desktop_id) {
    std::string line = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
    std::size_t start = 0;
    // The <= also visits an empty old value and the text after the last ";". For id "h.desktop"
    // and old "a.desktop; h.desktop ;b.desktop", the result is "T=h.desktop;a.desktop;b.desktop;".
    while (start <= old_value.size()) {
        std::size_t end = old_value.find(';', start);
        if (end == std::string_view::npos) {
            end = old_value.size();
        }
        const std::string_view item = trim(old_value.substr(start, end - start));
        if (!item.empty() && item != desktop_id) {
            line += std::string(item) + ";";
        }
        start = end + 1;
    }
    return line;
}

}  // namespace

std::string handler_desktop_id(std::string_view identifier) {
    return std::string(identifier) + ".url-handler.desktop";
}

std::string scheme_mime_type(std::string_view scheme) {
    return "x-scheme-handler/" + std::string(scheme);
}

// Every other byte, non-ASCII ones included, is copied unchanged.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// For a$b%, quoting gives "a\$b%". The value escape then doubles the backslash and the percent
// sign is doubled, which gives "a\\$b%%" inside the quotes.
Result<std::string> exec_argument(std::string_view argument) {
    if (!utf8::is_valid(argument)) {
        return fail("the program path is not UTF-8 text, which a desktop entry cannot hold");
    }
    // Quoting first: inside double quotes, '"', '`', '$' and '\' take a backslash.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // Then the string value's own escapes, and "%" doubled outside the field codes.
    std::string out;
    for (char c : escape_value(quoted)) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

Result<std::string> handler_desktop_entry(const SchemeHandler& handler) {
    // The executable's native path text, which is what the UTF-8 check inspects.
    auto program = exec_argument(handler.executable.native());
    if (!program) {
        return fail(program.error());
    }
    std::string mime_types;
    // Each scheme adds its MIME type with a trailing ";", for example "x-scheme-handler/myapp;".
    for (const auto& scheme : handler.schemes) {
        mime_types += scheme_mime_type(scheme) + ";";
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           escape_value(handler.display_name) +
           "\n"
           "Exec=" +
           program.value() +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           mime_types + "\n";
}

// Any existing line of the group whose trimmed key equals a requested type is rewritten, including
// a repeated key, and its whitespace around the key is not kept. Types that have no line get new
// lines, in the order of `mime_types`.
std::string with_default_application(std::string_view mimeapps,
                                     const std::vector<std::string>& mime_types,
                                     std::string_view desktop_id) {
    std::vector<std::string> lines = split_lines(mimeapps);
    std::vector<bool> done(mime_types.size(), false);
    std::optional<std::size_t> insert_at;  // after the group's last non-empty line
    bool in_group = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        // Any line starting with "[" switches groups. Setting insert_at right after the header
        // lets an empty group still receive the new lines; when the group appears twice, the later
        // one wins.
        if (!line.empty() && line.front() == '[') {
            in_group = line == defaults_group;
            if (in_group) {
                insert_at = i + 1;
            }
            continue;
        }
        if (!in_group) {
            continue;
        }
        // Blank lines do not move the insertion point, so new lines land after the group's last
        // entry and before the blank lines that precede the next group.
        if (!line.empty()) {
            insert_at = i + 1;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        const auto type = std::find(mime_types.begin(), mime_types.end(), key);
        if (type != mime_types.end()) {
            lines[i] = default_line(key, line.substr(equals + 1), desktop_id);
            done[static_cast<std::size_t>(type - mime_types.begin())] = true;
        }
    }

    std::vector<std::string> added;
    for (std::size_t i = 0; i < mime_types.size(); ++i) {
        if (!done[i]) {
            added.push_back(default_line(mime_types[i], {}, desktop_id));
        }
    }
    // With no defaults group, a blank separator is added unless the text already ends blank, then
    // the header, and the new lines go at the end.
    if (!insert_at) {
        if (!lines.empty() && !trim(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.emplace_back(defaults_group);
        insert_at = lines.size();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_at), added.begin(),
                 added.end());

    std::string out;
    for (const auto& line : lines) {
        // Every line gets a line feed. Empty input with one type therefore gives "[Default
        // Applications]\nT=id;\n".
        out += line + "\n";
    }
    return out;
}

}  // namespace kelvo::shell::linux_desktop
