#pragma once

#include <span>
#include <string_view>

#include "base/embedded_file.h"

// The scaffold's templates, carried inside the program: the files below src/cluster/templates/
// of the source tree, embedded when the program is built.
namespace vorna::cluster {

// Every embedded file ("templates/backend/main.go.tmpl", ...), by path in byte order.
std::span<const EmbeddedFile> webappTemplateFiles();

// The content of the file at `path`; throws vorna::Error "open <path>: file does not exist".
std::string_view readWebappTemplate(std::string_view path);

}  // namespace vorna::cluster
