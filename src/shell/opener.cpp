/*
 * Opens URLs through the system's opener, a configured program, or a replacement function, both
 * for the application (open_url) and for pages (on_command). Both routes check the URL and take a
 * start from the OpenerBudget. Once on_build has stored the AppHandle, they post the actual start
 * to the main loop with run_on_main_thread; before that, open_url opens at once on the caller's
 * thread. The page route accepts only the four schemes of page_openable_url, while open_url relies
 * on is_openable_url. The page script is built once from an embedded template by replacing its two
 * placeholders.
 */
#include "shell/opener.h"

#include <array>
#include <string>

#include "base/panic.h"

#include "opener_links_script.h"
#include "shell/app.h"
#include "shell/system_opener.h"
#include "url/url.h"

namespace kelvo::shell {

// Compares the parsed scheme exactly with each of the four names and returns the parser's href,
// not the input, so what gets opened is the serialized form.
std::optional<std::string> page_openable_url(std::string_view url) {
    static constexpr std::array<std::string_view, 4> schemes = {"http", "https", "mailto", "tel"};
    auto parsed = url::Url::parse(url);
    if (!parsed) {
        return std::nullopt;
    }
    for (std::string_view scheme : schemes) {
        if (parsed->scheme() == scheme) {
            return parsed->href();
        }
    }
    return std::nullopt;
}

OpenerFacility::OpenerFacility(OpenerOptions options) : m_options(std::move(options)) {
    // Without a budget of its own, a facility shares the single process-wide one with every other
    // such facility.
    if (!m_options.budget) {
        m_options.budget = OpenerBudget::process_wide();
    }
}

Result<void> OpenerFacility::on_build(AppHandle& app) {
    // Storing the handle is what makes open_url and on_command post to the loop; until then
    // open_url opens directly.
    m_app = std::make_shared<AppHandle>(app);
    return {};
}

Result<void> OpenerFacility::open_now(const std::string& url) const {
    // A replacement function takes precedence over both `program` and the system's opener.
    if (m_options.open) {
        return m_options.open(url);
    }
    return open_with_system(url, m_options.program);
}

Result<void> OpenerFacility::take_start(std::string_view url) const {
    // A refused take leaves the budget unchanged, so the error costs nothing.
    if (!m_options.budget->take()) {
        return fail("too many URLs to open in a short time; not opened: " + std::string(url));
    }
    return {};
}

Result<void> OpenerFacility::open_url(std::string_view url) const {
    // The URL is checked before the budget, so a rejected URL uses up no start.
    if (!is_openable_url(url)) {
        return fail("not a URL that can be opened: " + std::string(url));
    }
    if (auto taken = take_start(url); !taken) {
        return taken;
    }
    // Before on_build there is no loop to post to, so the opener runs here, on the calling thread.
    if (!m_app) {
        return open_now(std::string(url));
    }
    // The facility lives until the loop is closed, which drops the task unrun.
    return m_app->run_on_main_thread([this, text = std::string(url)] { (void)open_now(text); });
}

namespace {

// Replaces only the first occurrence of the placeholder. A template without it calls panic rather
// than yielding a script with the placeholder left in.
void fill_in(std::string& text, std::string_view placeholder, std::string_view value) {
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) {
        panic("the link-click script lacks " + std::string(placeholder));
    }
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string_view OpenerFacility::link_click_script() {
    // A function-local static is initialised once, even with concurrent callers, and lives to
    // program end, so the returned view stays valid.
    static const std::string script = [] {
        std::string text(kOpenerLinksScript);
        fill_in(text, "@OPEN_URL_COMMAND@", facility_command(facility_name, open_url_command));
        fill_in(text, "@COMMAND_ALLOWED_QUERY@", command_allowed_query);
        return text;
    }();
    return script;
}

std::vector<InitScript> OpenerFacility::page_scripts() const {
    // Given to the main frame only, so links inside subframes are not handed to the command by
    // this script.
    return {InitScript{std::string(link_click_script()), InitScript::Frames::MainFrameOnly}};
}

bool OpenerFacility::on_command(Invoke& invoke) {
    // Returning false lets another facility handle the command; true means this facility answered
    // it or will answer it from the loop.
    if (invoke.command() != open_url_command) {
        return false;
    }
    auto url = invoke.string_arg("url");
    if (!url) {
        invoke.reject(url.error());
        return true;
    }
    // The page route uses page_openable_url, which admits only http, https, mailto and tel.
    const auto openable = page_openable_url(url.value());
    if (!openable) {
        invoke.reject("the opener does not open this URL: " + url.value());
        return true;
    }
    if (!m_app) {
        invoke.reject("the opener is not part of a running application");
        return true;
    }
    // The start is taken with the serialized URL, which is also the URL later opened and named in
    // the error.
    if (auto taken = take_start(*openable); !taken) {
        invoke.reject(taken.error());
        return true;
    }
    // Answered from the loop once the opener was started: the page's message handler has
    // returned by then.
    auto posted = m_app->run_on_main_thread([this, invoke, url = *openable] {
        if (auto opened = open_now(url); !opened) {
            invoke.reject(opened.error());
        } else {
            invoke.resolve(nullptr);
        }
    });
    // If the task cannot be posted, the page gets the posting error at once; the start taken above
    // is not given back.
    if (!posted) {
        invoke.reject(posted.error());
    }
    return true;
}

}  // namespace kelvo::shell
