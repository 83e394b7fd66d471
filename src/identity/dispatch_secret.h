#pragma once

#include <string>

#include "identity/slot.h"

namespace vorna {

// The variable that names the dispatch secret's file when --dispatch-secret-file is not given.
inline constexpr const char* kDispatchSecretFileVariable = "VORNA_DISPATCH_SECRET_FILE";

// The secret the dispatcher signs its deliveries to slots with, and the listeners check them
// with: the content of the file named by `flagPath`, else by VORNA_DISPATCH_SECRET_FILE, with
// one trailing line end removed. Empty when neither names a file (signing is off). A file that
// cannot be read, holds nothing, or that group or others may read or write (mode bits 077),
// throws vorna::Error naming the file (never its content).
std::string loadDispatchSecret(const std::string& flagPath,
                               const SlotEnvironment& env = systemSlotEnvironment());

}  // namespace vorna
