/*
 * Reads arrays and objects out of a parsed JSON document without copying them. A field reader
 * looks its member up through member(), puts a shared empty value in place of an absent one and
 * checks the type of a present one. The references returned point into the caller's document,
 * which must therefore outlive them.
 */
#include "cluster/search_decode.h"

#include <string>

#include "base/error.h"
#include "base/quote.h"

namespace vorna::cluster {
namespace {

// Gives a null pointer for a missing member and for an explicit null alike, so the callers have
// one empty case.
const JsonMap* member(const JsonMap& object, const char* key) {
  if (!object.is_object()) {
    throw Error(std::string("expected a JSON object, got ") + object.type_name());
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A `document` that holds [] gives: field "document": expected an object, got array.
[[noreturn]] void typeError(const char* key, const char* want, const JsonMap& got) {
  throw Error("field " + quote(key) + ": expected " + want + ", got " + got.type_name());
}

// Static because references to it are returned and must stay valid after the call.
const JsonMap& emptyObject() {
  static const JsonMap kEmpty = JsonMap::object();
  return kEmpty;
}

}  // namespace

const JsonMap& jsonArrayField(const JsonMap& object, const char* key) {
  static const JsonMap kEmpty = JsonMap::array();
  const JsonMap* value = member(object, key);
  if (value == nullptr) return kEmpty;
  if (!value->is_array()) typeError(key, "an array", *value);
  return *value;
}

const JsonMap& jsonObjectField(const JsonMap& object, const char* key) {
  const JsonMap* value = member(object, key);
  if (value == nullptr) return emptyObject();
  if (!value->is_object()) typeError(key, "an object", *value);
  return *value;
}

JsonObjects jsonObjects(const JsonMap& array, std::string_view what) {
  JsonObjects objects;
  objects.reserve(array.size());
  for (const JsonMap& element : array) {
    if (element.is_null()) {
      objects.push_back(std::cref(emptyObject()));
    } else if (element.is_object()) {
      objects.push_back(std::cref(element));
    } else {
      throw Error("field " + quote(what) + ": expected objects, got " + element.type_name());
    }
  }
  return objects;
}

JsonObjects jsonObjectsField(const JsonMap& object, const char* key) {
  return jsonObjects(jsonArrayField(object, key), key);
}

}  // namespace vorna::cluster
