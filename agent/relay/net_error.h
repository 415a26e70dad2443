// Error texts for network failures, as the relay logs them: the system's
// message with a lowercase first letter, after a word on what was being done.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace de::relay {

// "connection refused", "end of file", ... for one error code.
std::string netMessage(const boost::system::error_code& ec);
// "<what>: <message>".
std::string netError(std::string_view what, const boost::system::error_code& ec);

}  // namespace de::relay
