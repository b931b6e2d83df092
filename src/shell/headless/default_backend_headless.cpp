/*
 * Supplies the headless backend as the default backend, wrapped as a shared Backend.
 */
#include "shell/default_backend.h"
#include "shell/headless/headless_backend.h"

namespace kelvo::shell {

Result<std::shared_ptr<Backend>> make_default_backend() {
    return std::shared_ptr<Backend>(std::make_shared<headless::HeadlessBackend>());
}

}  // namespace kelvo::shell
