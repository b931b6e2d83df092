#include "shell/file_replace.h"

#include <fstream>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"

namespace kelvo::shell {

Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes) {
    // The process id keeps two programs that write the same file from sharing a temporary one.
    std::filesystem::path temporary = file;
    // Appended piece by piece: GCC 12 misreads `"." + std::to_string(...)` at -O3 as an
    // overlapping copy (-Wrestrict).
    std::string suffix = std::to_string(platform::current_process_id());
    suffix.insert(0, 1, '.');
    suffix.append(".tmp");
    temporary += suffix;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return fail("cannot write " + platform::utf8_from_path(temporary));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail("cannot replace " + platform::utf8_from_path(file) + ": " + error.message());
    }
    return {};
}

}  // namespace kelvo::shell
