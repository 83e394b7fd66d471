#pragma once

#include <string>
#include <string_view>

// Why a slot could not take work, in the words an operator acts on, from the error of the
// slot's identity check or of a delivery to it. Both keep the error itself in the text.
namespace vorna::dispatcher {

// "not answering (...)", "answered HTTP 404 on /healthz (...)", "reported another name (...)".
std::string identityFailureReason(std::string_view error);
// "refused the signature (...)", "refused the delivery (...)", "not answering (...)".
std::string deliveryFailureReason(std::string_view error);

}  // namespace vorna::dispatcher
