#pragma once

#include <string_view>

namespace vorna {

// A file carried inside the executable: its bytes are compiled in at build time (see
// vorna_embed_files in CMakeLists.txt), so nothing is read at run time.
struct EmbeddedFile {
  std::string_view path;  // the embedding's prefix and the path below its folder
  std::string_view content;
};

}  // namespace vorna
