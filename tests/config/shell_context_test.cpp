/*
 * Checks the ShellContext that build_shell_context assembles from a page-table argument: the
 * single main window and its defaults, the product facts and how they agree with the configuration
 * strings, the plugin JSON sections and the deep-link reader over them, packaging paths, the
 * borrowed window icon, and the page table and permission store it carries. Most tests pass an
 * empty argument, so the values they see are the compiled-in ones.
 */
#include "config/shell_context.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "config/constants.h"
#include "config/window_icon.h"

namespace kelvo::config {
namespace {

TEST(ShellContext, HasExactlyOneWindowLabelledMainWithItsSettings) {
    // An empty page table is enough here, because the window settings do not depend on it.
    const ShellContext context = build_shell_context({});
    ASSERT_EQ(context.config.windows.size(), 1u);
    const MainWindowSettings* main = find_window(context.config, "main");
    // find_window returns a pointer into the windows vector itself, and its label match is
    // case-sensitive, as the "Main" lookup returning null shows.
    ASSERT_EQ(main, &context.config.windows[0]);
    EXPECT_EQ(find_window(context.config, "Main"), nullptr);

    // The window is not created at start, and it opens on the local starting page.
    EXPECT_FALSE(main->create_at_start);
    EXPECT_EQ(main->initial_page, "starting.html");
    EXPECT_FALSE(main->title.has_value());
    EXPECT_FALSE(main->user_agent.has_value());
    EXPECT_TRUE(main->centered);
    EXPECT_FALSE(main->position.has_value());
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 820);
    EXPECT_EQ(main->min_width, 960);
    EXPECT_EQ(main->min_height, 640);
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_FALSE(main->max_height.has_value());
    EXPECT_FALSE(main->prevent_overflow.has_value());

    // Each row pairs a name for the trace with the value read from the settings and the value
    // wanted, so one wrong flag does not hide the others.
    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    const Flag flags[] = {
        {"resizable", main->resizable, true},
        {"maximizable", main->maximizable, true},
        {"minimizable", main->minimizable, true},
        {"closable", main->closable, true},
        {"fullscreen", main->fullscreen, false},
        {"maximized", main->maximized, false},
        {"visible", main->visible, true},
        {"focused", main->focused, true},
        {"focusable", main->focusable, true},
        {"decorated", main->decorated, true},
        {"shadow", main->shadow, true},
        {"transparent", main->transparent, false},
        {"always_on_top", main->always_on_top, false},
        {"always_on_bottom", main->always_on_bottom, false},
        {"skip_taskbar", main->skip_taskbar, false},
        {"content_protected", main->content_protected, false},
        {"drag_drop", main->drag_drop, true},
        {"zoom_hotkeys", main->zoom_hotkeys, false},
        {"browser_extensions", main->browser_extensions, false},
        {"https_scheme", main->https_scheme, false},
        {"javascript_disabled", main->javascript_disabled, false},
        {"autofill", main->autofill, true},
        {"incognito", main->incognito, false},
    };
    for (const Flag& flag : flags) {
        SCOPED_TRACE(flag.name);
        EXPECT_EQ(flag.value, flag.expected);
    }
    EXPECT_FALSE(main->theme.has_value());
    EXPECT_FALSE(main->background_color.has_value());
    EXPECT_TRUE(main->window_effects.empty());
    EXPECT_FALSE(main->parent.has_value());
    EXPECT_FALSE(main->window_class.has_value());
    EXPECT_FALSE(main->devtools.has_value());
    EXPECT_FALSE(main->background_throttling.has_value());
    EXPECT_FALSE(main->proxy_url.has_value());
    EXPECT_FALSE(main->browser_args.has_value());
    EXPECT_FALSE(main->data_directory.has_value());
}

TEST(ShellContext, BuildVersionIsTheCompiledInOne) {
    const ShellContext context = build_shell_context({});
    const SemanticVersion& version = context.product.version;
    // The project version macro carries only major.minor.patch, so the expected text is built from
    // those three numbers and leaves out any pre-release or build part.
    EXPECT_EQ(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                  std::to_string(version.patch),
              KELVO_PROJECT_VERSION);
}

TEST(ShellContext, ProductFactsAgreeWithTheConfiguration) {
    const ShellContext context = build_shell_context({});
    // product holds the parsed facts and config holds the text; the checks below tie the two
    // together.
    ASSERT_TRUE(context.config.product_name.has_value());
    ASSERT_TRUE(context.config.version.has_value());
    EXPECT_EQ(*context.config.product_name, "Kelvo");
    EXPECT_EQ(context.product.name, *context.config.product_name);
    EXPECT_EQ(*context.config.version, "0.1.0");
    EXPECT_EQ(context.product.version.to_string(), *context.config.version);
    EXPECT_EQ(context.product.version, (SemanticVersion{0, 1, 0, {}, {}}));

    // identifier is compared with the namespace-level constant and must be 12 bytes long.
    EXPECT_EQ(context.config.identifier, identifier);
    EXPECT_EQ(context.config.identifier.size(), 12u);
    EXPECT_EQ(context.product.short_name, "kelvo");
    EXPECT_EQ(context.product.authors, "");

    const std::string& description = context.product.description;
    // The em dash, three bytes in the UTF-8 text the size check below assumes.
    const std::string dash = "\u2014";
    EXPECT_EQ(description,
              "Kelvo " + dash +
                  " the desktop app: the web product in one window, with the on-premise scanner "
                  "inside");
    // The dash must occur exactly once: it is found, and then not found again after that position.
    const auto first = description.find(dash);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(description.find(dash, first + 1), std::string::npos);
    // Counting the dash as one character gives 90 characters; adding its extra bytes gives 90 + 3
    // - 1 = 92 bytes.
    EXPECT_EQ(description.size(), 90u + dash.size() - 1);  // 90 characters, the dash 3 bytes
}

TEST(ShellContext, PluginSectionsAreTheirJsonValues) {
    const ShellContext context = build_shell_context({});
    // There must be exactly two plugin sections. Each is compared as parsed JSON, so key order and
    // spacing do not matter.
    ASSERT_EQ(context.config.plugins.size(), 2u);
    EXPECT_EQ(context.config.plugins.at("deep-link"),
              nlohmann::json::parse(R"({"desktop": {"schemes": ["kelvo"]}})"));
    EXPECT_EQ(context.config.plugins.at("updater"),
              nlohmann::json::parse(R"({"active": false, "endpoints": [], "pubkey": ""})"));

    // deep_link_settings returns a result that fails on a malformed section, and the compiled-in
    // section must pass.
    auto deep_link = deep_link_settings(context.config);
    ASSERT_TRUE(deep_link.ok()) << deep_link.error();
    EXPECT_EQ(deep_link->desktop_schemes, std::vector<std::string>{"kelvo"});
}

// A missing deep-link section is accepted and gives no schemes. A section that is present must be
// an object whose desktop.schemes is an array of strings. Any other shape fails as a whole rather
// than being read in part.
TEST(DeepLinkSettings, ReadsOnlyAWellFormedSection) {
    struct Case {
        const char* section;  // null: no section
        bool ok;
        std::vector<std::string> schemes;
    };
    const Case cases[] = {
        {nullptr, true, {}},
        {R"({"desktop": {"schemes": []}})", true, {}},
        {R"({"desktop": {"schemes": ["a", "b"]}})", true, {"a", "b"}},
        {R"({"desktop": {"schemes": "kelvo"}})", false, {}},
        {R"({"desktop": {"schemes": ["kelvo", 1]}})", false, {}},
        {R"({"desktop": {}})", false, {}},
        {R"({"mobile": {}})", false, {}},
        {R"([])", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section ? c.section : "(none)");
        // A default ShellConfig has no plugins, so the null case exercises the missing-section
        // path.
        ShellConfig config;
        if (c.section) {
            config.plugins.emplace("deep-link", nlohmann::json::parse(c.section));
        }
        auto settings = deep_link_settings(config);
        // A wrong ok() ends the whole test here, before settings could be dereferenced on a failed
        // result.
        ASSERT_EQ(settings.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(settings->desktop_schemes, c.schemes);
        }
    }
}

TEST(ShellContext, BuildAndPackagingSettings) {
    const ShellContext context = build_shell_context({});
    EXPECT_EQ(context.config.dev_url, "http://127.0.0.1:4310/");
    // The dev URL and the frontend directory are kept exactly as written, and the directory path
    // stays relative.
    EXPECT_EQ(context.config.frontend_dir, std::filesystem::path("../dist"));
    EXPECT_TRUE(context.config.bundle_active);
    EXPECT_EQ(context.config.icons,
              (IconList{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.config.external_binaries,
              (ExternalBinaryList{"binaries/kelvo-scanner-server"}));
    // Every listed icon file exists in the checkout.
    for (const std::string& icon : context.config.icons) {
        // Icon paths are relative to KELVO_SOURCE_DIR, so this check only passes when it runs
        // against a source tree that holds the files.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::path(KELVO_SOURCE_DIR) / icon))
            << icon;
    }
}

TEST(ShellContext, CarriesTheWindowIconByReferenceAndNoOtherImage) {
    const ShellContext context = build_shell_context({});
    // 32 by 32 pixels at four bytes each gives 32 * 32 * 4 = 4096 bytes, the size checked below.
    EXPECT_EQ(context.window_icon.width, 32u);
    EXPECT_EQ(context.window_icon.height, 32u);
    EXPECT_TRUE(context.window_icon.has_consistent_size());
    // The context borrows the compiled-in WINDOW_ICON_RGBA array: the view's data pointer is that
    // array's own.
    EXPECT_TRUE(context.window_icon.rgba.is_borrowed());
    EXPECT_EQ(context.window_icon.rgba.view().data(), WINDOW_ICON_RGBA.data());
    EXPECT_EQ(context.window_icon.rgba.view().size(), 4096u);

    EXPECT_FALSE(context.tray_icon.has_value());
    EXPECT_FALSE(context.app_icon.has_value());
    EXPECT_FALSE(context.plugin_scripts.has_value());
    EXPECT_EQ(context.isolation, IsolationMode::None);
}

TEST(ShellContext, MovesThePageTableInUnchanged) {
    // The arrays are static because the context keeps views into them, as the pointer checks below
    // show, so the arrays must outlive it.
    static const std::array<std::uint8_t, 3> stream = {1, 2, 3};
    static const std::array<StoredFile, 1> files = {{{"/starting.html", stream}}};
    static const std::array<InlineHash, 1> hashes = {{{InlineKind::Style, "'sha256-x'"}}};
    static const std::array<PageHashes, 1> page_hashes = {{{"/starting.html", {}}}};
    // The brace list gives the stored files, the global inline hashes and the per-page hashes, in
    // that order.
    const ShellContext context = build_shell_context({files, hashes, page_hashes});
    // Pointer equality shows the spans point at the caller's arrays and were not copied elsewhere.
    EXPECT_EQ(context.pages.files.data(), files.data());
    EXPECT_EQ(context.pages.files.size(), 1u);
    EXPECT_EQ(context.pages.global_hashes.data(), hashes.data());
    EXPECT_EQ(context.pages.page_hashes.data(), page_hashes.data());
}

TEST(ShellContext, StartsWithThePermissionStoreAsBuilt) {
    const ShellContext context = build_shell_context({});
    // The permission store starts equal to a fresh build_permission_store() with no grants, and no
    // capabilities are compiled into the security settings.
    EXPECT_EQ(context.permissions, build_permission_store());
    EXPECT_TRUE(context.permissions.grants.empty());
    EXPECT_TRUE(context.config.security.compiled_capabilities.empty());
}

}  // namespace
}  // namespace kelvo::config
