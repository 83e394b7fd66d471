/*
 * Counts nested regions per thread and calls that thread's observer only when the depth leaves
 * zero or returns to it.
 */
#include "base/blocking.h"

namespace vorna {
namespace {

thread_local const BlockingRegion::Observer* tObserver = nullptr;
thread_local int tDepth = 0;

}  // namespace

BlockingRegion::BlockingRegion() {
  if (tDepth++ == 0 && tObserver != nullptr) tObserver->blocked(tObserver->context);
}

BlockingRegion::~BlockingRegion() {
  if (--tDepth == 0 && tObserver != nullptr) tObserver->unblocked(tObserver->context);
}

// Only the pointer is kept, so the observer must outlive its installation.
void BlockingRegion::observe(const Observer* observer) { tObserver = observer; }

}  // namespace vorna
