/*
 * Finds an embedded template by comparing its exact path with each entry, and throws when none
 * matches.
 */
#include "cluster/webapp_templates.h"

#include <string>

#include "base/error.h"

namespace vorna::cluster {

std::string_view readWebappTemplate(std::string_view path) {
  for (const EmbeddedFile& file : webappTemplateFiles()) {
    if (file.path == path) return file.content;
  }
  throw Error("open " + std::string(path) + ": file does not exist");
}

}  // namespace vorna::cluster
