#pragma once
// Runs a coroutine to its end on a fresh single-threaded io_context and returns its value.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace brokertest {

template <class F>
auto runAsync(F&& makeAwaitable) {
  asio::io_context io(1);
  auto result = asio::co_spawn(io, std::forward<F>(makeAwaitable), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace brokertest
