// What every backend of the HTTP client shares.
#include "connectivity/http_client.h"

namespace kelvo::connectivity {

std::string tls_provider_log_text(const TlsProviderInstall& install) {
    return "tls provider=" + install.provider +
           " installed=" + (install.installed ? "true" : "false");
}

}  // namespace kelvo::connectivity
