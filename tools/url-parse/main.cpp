// url-parse: prints the URL library's view of URLs, one JSON line per request.
//
// Reads one JSON array per line from standard input, ["input"] or ["input", "base"], and prints
// one JSON object per line: href, origin, protocol, username, password, host, hostname, port,
// pathname, search and hash, or {"failure":true} when the URL does not parse. A line that is not
// such an array prints {"error":"..."} and makes the exit status 1. JSON carries tabs, line breaks
// and NUL intact; a lone surrogate escape stands for U+FFFD, as in a browser.
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "url/url.h"
#include "usv_json.h"

namespace {

using Json = nlohmann::ordered_json;

struct Request {
    std::string input;
    std::optional<std::string> base;
};

std::optional<Request> read_request(const std::string& line) {
    const Json value = Json::parse(kelvo::tools::replace_lone_surrogates(line), nullptr, false);
    if (!value.is_array() || value.empty() || value.size() > 2 || !value[0].is_string()) {
        return std::nullopt;
    }
    Request request{value[0].get<std::string>(), std::nullopt};
    if (value.size() == 2) {
        if (value[1].is_string()) {
            request.base = value[1].get<std::string>();
        } else if (!value[1].is_null()) {
            return std::nullopt;
        }
    }
    return request;
}

Json describe(const Request& request) {
    const auto url = request.base ? kelvo::url::Url::parse(request.input, *request.base)
                                  : kelvo::url::Url::parse(request.input);
    if (!url) {
        return Json{{"failure", true}};
    }
    return Json{{"href", url->href()},         {"origin", url->origin().serialize()},
                {"protocol", url->protocol()}, {"username", url->username()},
                {"password", url->password()}, {"host", url->host()},
                {"hostname", url->hostname()}, {"port", url->port()},
                {"pathname", url->pathname()}, {"search", url->search()},
                {"hash", url->hash()}};
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto request = read_request(line);
        Json reply;
        if (request) {
            reply = describe(*request);
        } else {
            reply = Json{{"error", "expected a JSON array: [\"input\"] or [\"input\", \"base\"]"}};
            status = 1;
        }
        std::cout << reply.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
    }
    std::cout.flush();
    return status;
}
