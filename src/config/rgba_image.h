// An image as straight-alpha RGBA pixels, rows from the top. The bytes are either borrowed from
// read-only program data (the compiled-in window icon) or owned.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo::config {

class ImageBytes {
public:
    ImageBytes() = default;  // no bytes
    // Refers to `bytes`, which must outlive every copy (program data does).
    static ImageBytes borrowed(std::span<const std::uint8_t> bytes) { return ImageBytes(bytes); }
    static ImageBytes owned(std::vector<std::uint8_t> bytes) {
        return ImageBytes(std::move(bytes));
    }

    std::span<const std::uint8_t> view() const {
        if (const auto* span = std::get_if<std::span<const std::uint8_t>>(&m_bytes)) {
            return *span;
        }
        return std::get<std::vector<std::uint8_t>>(m_bytes);
    }
    bool is_borrowed() const {
        return std::holds_alternative<std::span<const std::uint8_t>>(m_bytes);
    }

private:
    explicit ImageBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    explicit ImageBytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> m_bytes;
};

struct RgbaImage {
    ImageBytes rgba;  // four bytes a pixel: red, green, blue, alpha (straight, not premultiplied)
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // True when the byte length is exactly width x height x 4; users such as the tray refuse an
    // image for which this does not hold.
    bool has_consistent_size() const {
        return static_cast<std::uint64_t>(rgba.view().size()) ==
               static_cast<std::uint64_t>(width) * height * 4;
    }
};

}  // namespace kelvo::config
