// The one place that includes Asio and names its experimental parts.
//
// Asio moves names out of `asio::experimental` between releases (as_tuple, parallel_group and the
// awaitable operators have all moved or are expected to). Everything else in the system uses the
// aliases below, so that a change of Asio version touches this file only.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "runtime/blocking_scope.hpp"

namespace asio::detail {

// The completion of an operation that a coroutine awaits resumes that same coroutine: it is a
// continuation of the work in progress. Told so, Asio queues such a completion, when the
// operation finishes at once (a write that the kernel took whole, a read of bytes already
// there), on the worker that started it, to run when the coroutine's step has returned, instead
// of waking another worker (or interrupting the one waiting in the reactor) to run it while the
// first goes idle. Completions found by the reactor, and anything posted, are handed out as
// before, so an idle worker still takes over the reactor and the queue while this one is busy.
// Not inside a BlockingScope (runtime/blocking_scope.hpp), where the worker may not return soon.
template <typename Executor, typename... Values>
inline bool asio_handler_is_continuation(awaitable_handler<Executor, Values...>*) {
    return ::qn::runtime::completions_stay_on_this_thread();
}

}  // namespace asio::detail

namespace qn::runtime {

// `co_await (a || b)` waits for the first of two awaitables and cancels the other;
// `co_await (a && b)` waits for both. Bring them into scope with
// `using namespace qn::runtime::awaitable_operators;`.
namespace awaitable_operators = ::asio::experimental::awaitable_operators;

// Completion-token adapter that hands (error_code, values...) over as a tuple instead of throwing
// the error inside the coroutine: `co_await op(as_tuple(asio::use_awaitable))`.
using ::asio::experimental::as_tuple;
using ::asio::experimental::as_tuple_t;

// Launch several operations together and wait for one or all of them.
using ::asio::experimental::make_parallel_group;
using ::asio::experimental::wait_for_all;
using ::asio::experimental::wait_for_one;
using ::asio::experimental::wait_for_one_error;
using ::asio::experimental::wait_for_one_success;

}  // namespace qn::runtime
