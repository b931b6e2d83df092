// The local files compiled into the program: the table that the build packs from the front-end
// folder (dist/). Nothing is read from disk at run time.
#pragma once

#include "config/local_page_table.h"

namespace kelvo::config {

// The nine local files, each as one Brotli stream, with their (empty) inline-content hash lists.
// The table refers to constant data, so every call returns views of the same bytes.
LocalPageTable local_page_table();

}  // namespace kelvo::config
