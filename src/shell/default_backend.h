// The backend an application runs on when its builder names none.
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/backend.h"

namespace kelvo::shell {

Result<std::shared_ptr<Backend>> make_default_backend();

}  // namespace kelvo::shell
