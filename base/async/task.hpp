// The light face of the async runtime: the coroutine type every task and
// request returns, the clock, and sleeping. Heavy Asio headers stay in the
// .cpp files of base/async and daemon-client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tavrin {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// The executor of the running coroutine.
Task<Executor> current_executor();

Task<void> sleep_for(Duration duration);
Task<void> sleep_until(TimePoint when);

}  // namespace tavrin
