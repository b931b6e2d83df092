#include "shell/deep_link_delivery.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kelvo::shell {

std::optional<url::Url> link_from_arguments(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& schemes) {
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    auto link = url::Url::parse(arguments[1]);
    if (!link || std::find(schemes.begin(), schemes.end(), link->scheme()) == schemes.end()) {
        return std::nullopt;
    }
    return link;
}

std::string deep_link_delivery(const std::vector<url::Url>& links) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& link : links) {
        array.push_back(link.href());
    }
    return array.dump();
}

std::optional<std::vector<url::Url>> parse_deep_link_delivery(std::string_view delivery) {
    // The JSON reader skips a leading byte-order mark, which is not JSON white space.
    // The JSON reader also takes a NUL byte for the end of the input and would ignore what
    // follows; no JSON text holds one (not even inside a string).
    if (delivery.starts_with("\xEF\xBB\xBF") || delivery.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const nlohmann::json document = nlohmann::json::parse(delivery, nullptr, false);
    if (!document.is_array()) {
        return std::nullopt;
    }
    std::vector<url::Url> links;
    for (const auto& member : document) {
        if (!member.is_string()) {
            return std::nullopt;
        }
        auto link = url::Url::parse(member.get_ref<const std::string&>());
        if (!link) {
            return std::nullopt;
        }
        links.push_back(std::move(*link));
    }
    return links;
}

}  // namespace kelvo::shell
