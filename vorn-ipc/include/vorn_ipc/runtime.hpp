// The asynchronous vocabulary the client is built from: a multi-threaded
// runtime and detached tasks, an asynchronous mutex, a one-shot channel, the
// server-event broadcast channel, a watch channel of a generation number, a
// cancellation token, time limits, the deadline of one socket operation and
// the pool for blocking jobs; one header each under runtime/, the parking
// they share in runtime/detail/.
//
// Why every awaited call is bound to a local first, as in
//
//     auto read = stream.read_exact(buffer);
//     auto ec = co_await std::move(read);
//
// and never written `co_await stream.read_exact(buffer)`: g++ 12 miscompiles
// the one-line form when the call builds temporaries (arguments converted to
// by-value parameters, or an awaitable returned by value) inside the operand
// of co_await. Those temporaries must live until the awaited operation
// completes; g++ 12 could destroy one of them a second time after the
// coroutine resumed, or while it was still suspended, which shows as a
// double free or a use after free under the sanitizers. With the call on a
// line of its own, nothing but a named local crosses the suspension. Tests
// may use the short form where it cannot matter; production code does not.
#pragma once

#include "vorn_ipc/runtime/blocking.hpp"
#include "vorn_ipc/runtime/broadcast.hpp"
#include "vorn_ipc/runtime/cancellation.hpp"
#include "vorn_ipc/runtime/generation.hpp"
#include "vorn_ipc/runtime/io_deadline.hpp"
#include "vorn_ipc/runtime/mutex.hpp"
#include "vorn_ipc/runtime/oneshot.hpp"
#include "vorn_ipc/runtime/runtime.hpp"
#include "vorn_ipc/runtime/time_limit.hpp"
