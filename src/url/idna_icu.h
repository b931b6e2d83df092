// Details of the ICU implementation of the IDNA step, visible to its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::url::idna {

// to_ascii for a domain of any length in time linear in its length: ICU rewrites its buffer once
// per label, which is quadratic on domains of many labels, so long domains go to ICU in pieces of
// whole labels of about `piece_bytes` each. The result is the same as one call on the whole
// domain.
std::optional<std::string> to_ascii_in_pieces(std::string_view domain, std::size_t piece_bytes);

}  // namespace kelvo::url::idna
