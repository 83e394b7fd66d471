#include "base/blocking.h"

namespace vorna {
namespace {

thread_local BlockingRegion::Observer* tObserver = nullptr;
thread_local int tDepth = 0;

}  // namespace

BlockingRegion::BlockingRegion() {
  if (tDepth++ == 0 && tObserver != nullptr) tObserver->blocked();
}

BlockingRegion::~BlockingRegion() {
  if (--tDepth == 0 && tObserver != nullptr) tObserver->unblocked();
}

void BlockingRegion::observe(Observer* observer) { tObserver = observer; }

}  // namespace vorna
