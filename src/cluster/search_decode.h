#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/json.h"

// Readers for the JSON replies of the query services (log store, code search, content
// search), in the strict style of base/json.h: a missing member or null reads as empty, a
// member of another type throws vorna::Error naming it.
namespace vorna::cluster {

// Every reader returns references into the decoded document (or to a shared empty value), never
// a copy: an answer of tens of MiB is held once.
using JsonObjects = std::vector<std::reference_wrapper<const JsonMap>>;

// The array under `key`; an empty array when missing or null.
const JsonMap& jsonArrayField(const JsonMap& object, const char* key);

// The object under `key`; an empty object when missing or null.
const JsonMap& jsonObjectField(const JsonMap& object, const char* key);

// The objects of an array (a null element reads as an empty object); an element of another
// type throws, naming the array as `what`.
JsonObjects jsonObjects(const JsonMap& array, std::string_view what);

// The objects in the array under `key` (a null element reads as an empty object); an element
// of another type throws.
JsonObjects jsonObjectsField(const JsonMap& object, const char* key);

}  // namespace vorna::cluster
