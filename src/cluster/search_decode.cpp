/*
 * Reads typed members out of parsed JSON. The array and object readers share the lookup in member
 * and add their own type check, and jsonObjectsField chains the array reader with jsonObjects.
 * Results are copies, so they outlive the document they came from.
 */
#include "cluster/search_decode.h"

#include <string>

#include "base/error.h"
#include "base/quote.h"

namespace vorna::cluster {
namespace {

// Returns null for a missing member and for a JSON null alike. Otherwise the pointer leads into
// object and is good only while that lives unchanged.
const JsonMap* member(const JsonMap& object, const char* key) {
  if (!object.is_object()) {
    throw Error(std::string("expected a JSON object, got ") + object.type_name());
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Builds messages such as: field "hits": expected an array, got string.
[[noreturn]] void typeError(const char* key, const char* want, const JsonMap& got) {
  throw Error("field " + quote(key) + ": expected " + want + ", got " + got.type_name());
}

}  // namespace

JsonMap jsonArrayField(const JsonMap& object, const char* key) {
  const JsonMap* value = member(object, key);
  if (value == nullptr) return JsonMap::array();
  if (!value->is_array()) typeError(key, "an array", *value);
  return *value;
}

JsonMap jsonObjectField(const JsonMap& object, const char* key) {
  const JsonMap* value = member(object, key);
  if (value == nullptr) return JsonMap::object();
  if (!value->is_object()) typeError(key, "an object", *value);
  return *value;
}

// Null elements are kept as empty objects, so the result has the length and order of the array.
std::vector<JsonMap> jsonObjects(const JsonMap& array, std::string_view what) {
  std::vector<JsonMap> objects;
  for (const JsonMap& element : array) {
    if (element.is_null()) {
      objects.push_back(JsonMap::object());
    } else if (element.is_object()) {
      objects.push_back(element);
    } else {
      throw Error("field " + quote(what) + ": expected objects, got " + element.type_name());
    }
  }
  return objects;
}

std::vector<JsonMap> jsonObjectsField(const JsonMap& object, const char* key) {
  return jsonObjects(jsonArrayField(object, key), key);
}

}  // namespace vorna::cluster
