// The completion token of the relay's coroutines: an awaited operation
// hands back its error code with its result instead of throwing, so every
// step checks its own failure where it happens.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace de::relay {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace de::relay
