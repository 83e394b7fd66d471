#pragma once

#include <span>
#include <string_view>

// The scaffold's templates, carried inside the program: the files below src/cluster/templates/
// of the source tree, embedded when the program is built.
namespace vorna::cluster {

struct EmbeddedFile {
  std::string_view path;  // "templates/backend/main.go.tmpl"
  std::string_view content;
};

// Every embedded file, by path in byte order (generated at build time).
std::span<const EmbeddedFile> webappTemplateFiles();

// The content of the file at `path`; throws vorna::Error "open <path>: file does not exist".
std::string_view readWebappTemplate(std::string_view path);

}  // namespace vorna::cluster
