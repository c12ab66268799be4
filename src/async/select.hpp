// Runs two operations at once on the calling task and, when the first one ends, cancels the
// other and waits for it to end too, then reports both outcomes. Unlike a plain "first wins",
// the caller sees everything: a read that delivered data (or an end of stream) in the same
// instant as its timeout fired is not lost or mistaken for the timeout.
#pragma once

#include "async/task.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vx_dodo_sdk::async {

// What an awaitable of T yields once void is spelled std::monostate.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<ValueOf<T>> as_value(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

template <class T>
struct BranchOutcome {
  using Value = ValueOf<T>;
  std::optional<Value> value;  // set when the branch completed
  std::exception_ptr error;    // set when it threw (operation_aborted when cancelled)

  bool completed() const { return value.has_value(); }
  bool cancelled() const { return is_abort(error); }
};

template <class A, class B>
struct SelectOutcome {
  int first = 0;  // 0: `a` ended first, 1: `b` did
  BranchOutcome<A> a;
  BranchOutcome<B> b;
};

namespace detail {
template <class T>
void fill(BranchOutcome<T>& out, std::exception_ptr e, typename BranchOutcome<T>::Value v) {
  if (e)
    out.error = e;
  else
    out.value.emplace(std::move(v));
}
}  // namespace detail

template <class A, class B>
asio::awaitable<SelectOutcome<A, B>> select(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, va, eb, vb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, as_value(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, as_value(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  SelectOutcome<A, B> out;
  out.first = static_cast<int>(order[0]);
  detail::fill(out.a, ea, std::move(va));
  detail::fill(out.b, eb, std::move(vb));
  co_return out;
}

}  // namespace vx_dodo_sdk::async
