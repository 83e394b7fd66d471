#include "base/utf8.h"

#include <algorithm>
#include <iterator>

#include "base/printable_table.h"

namespace vorna {
namespace {

template <typename T, size_t N>
bool inRanges(const T (&ranges)[N][2], char32_t cp) {
  // The first range whose upper end is not below cp is the only one that can hold it.
  const auto* it = std::lower_bound(std::begin(ranges), std::end(ranges), cp,
                                    [](const T(&r)[2], char32_t c) { return r[1] < c; });
  return it != std::end(ranges) && (*it)[0] <= cp;
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0x10000) return inRanges(detail::kPrintable16, cp);
  return inRanges(detail::kPrintable32, cp);
}

}  // namespace vorna
