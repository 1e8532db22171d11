/*
 * Turns a JavaScript method call into a promise whose work runs on the binding runtime. On the
 * JavaScript thread, start_promise_method reads the string arguments, pins the receiver with a
 * reference, creates the promise and spawns the work task with a PostOutcome completion. On the
 * runtime thread, PostOutcome queues the outcome, or the converted fault, through the client's
 * settle thread-safe function. Back on the JavaScript thread, settle drops the reference and
 * resolves or rejects the deferred.
 */
#include "promise.hpp"

#include <array>
#include <cassert>

#include "convert.hpp"
#include "native_client.hpp"
#include "runtime_slot.hpp"
#include "tsfn.hpp"

namespace vorn_ipc_node {

namespace {

// Size of the argument array: argc given to run_promise_method must not exceed it, since
// napi_get_cb_info writes up to argc values into that array.
constexpr std::size_t MAX_ARGS = 3;

// Carried through the thread-safe function's queue from the runtime thread to settle, which takes
// ownership and frees it.
struct SettleItem {
  napi_ref receiver;
  napi_deferred deferred;
  Outcome outcome;
};

BindingResult<napi_value> make_result(napi_env env, const Outcome& outcome) {
  napi_value value = nullptr;
  if (const auto* text = std::get_if<std::string>(&outcome)) {
    auto made = check(env, napi_create_string_utf8(env, text->data(), text->size(), &value),
                      "Failed to create napi string from the result");
    if (!made) return vorn_ipc::err(std::move(made).error());
    return value;
  }
  auto made = check(env, napi_get_undefined(env, &value), "Failed to create napi undefined value");
  if (!made) return vorn_ipc::err(std::move(made).error());
  return value;
}

void reject(napi_env env, napi_deferred deferred, const BindingError& error) {
  auto made = create_error(env, error);
  if (made) (void)check(env, napi_reject_deferred(env, deferred, made.value()), "");
}

// Runs on the JavaScript thread with the one outcome of a call.
void settle(napi_env env, napi_value, void*, void* data) {
  // Taking ownership first frees the item on every return, the teardown call with no environment
  // included.
  std::unique_ptr<SettleItem> item(static_cast<SettleItem*>(data));
  if (env == nullptr) return;  // the environment is going away; nothing to settle into
  auto deferred = item->deferred;
  std::uint32_t count = 0;
  // Drops the count-1 reference taken when the call started, so the receiver, and the client it
  // wraps, can be collected once the call is settled.
  [[maybe_unused]] bool released = check(env, napi_reference_unref(env, item->receiver, &count), "") &&
                                   check(env, napi_delete_reference(env, item->receiver), "");
  assert(released);
  if (const auto* error = std::get_if<BindingError>(&item->outcome)) {
    reject(env, deferred, *error);
    return;
  }
  auto value = make_result(env, item->outcome);
  if (!value) {
    reject(env, deferred, value.error());
    return;
  }
  // napi_resolve_deferred consumes the deferred even when it fails, so a
  // failure here leaves nothing that could still be rejected.
  (void)check(env, napi_resolve_deferred(env, deferred, value.value()), "Resolve deferred value failed");
}

// Completion of the work task: posts its outcome, or the fault it ended
// with.
struct PostOutcome {
  std::shared_ptr<TsfnHandle> settle_function;
  napi_ref receiver;
  napi_deferred deferred;

  void operator()(std::exception_ptr fault, Outcome outcome) {
    if (fault) outcome = fault_outcome(fault);
    auto item = std::make_unique<SettleItem>(SettleItem{receiver, deferred, std::move(outcome)});
    // Ownership passes to the host's queue only when the call is accepted; otherwise the
    // unique_ptr frees the item here. Blocking mode waits for room rather than failing with a full
    // queue.
    if (settle_function->call(item.get(), napi_tsfn_blocking).value == napi_ok) item.release();
  }
};

BindingResult<napi_value> start_promise_method(napi_env env, napi_callback_info info, std::size_t argc,
                                               PromiseWork work) {
  std::array<napi_value, MAX_ARGS> argv{};
  napi_value receiver = nullptr;
  std::size_t count = argc;
  auto read = check(env, napi_get_cb_info(env, info, &count, argv.data(), &receiver, nullptr),
                    "Failed to initialize napi function call.");
  if (!read) return vorn_ipc::err(std::move(read).error());

  napi_ref reference = nullptr;
  // Refcount 1 keeps the receiver alive until settle drops it; every later failure goes through
  // fail, which deletes the reference again.
  auto referenced = check(env, napi_create_reference(env, receiver, 1, &reference), "failed to create napi ref");
  if (!referenced) return vorn_ipc::err(std::move(referenced).error());
  auto fail = [&](BindingError error) -> BindingResult<napi_value> {
    (void)check(env, napi_delete_reference(env, reference), "");
    return vorn_ipc::err(std::move(error));
  };

  auto native = unwrap_client(env, receiver);
  if (!native) return fail(std::move(native).error());

  std::vector<std::string> args;
  for (std::size_t i = 0; i < argc; ++i) {
    auto text = get_string(env, argv[i]);
    if (!text) return fail(std::move(text).error());
    args.push_back(std::move(text).value());
  }

  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  auto promised = check(env, napi_create_promise(env, &deferred, &promise), "");
  if (!promised) return fail(std::move(promised).error());

  // WorkTarget copies the shared pointers to the client core and its call order, so the task holds
  // them itself for as long as it runs.
  auto task = work(WorkTarget{native.value()->core, native.value()->order}, std::move(args));
  bool started = spawn_on_runtime(std::move(task), PostOutcome{native.value()->settle, reference, deferred});
  // False means there is no runtime, because the last environment has cleaned up; the reference is
  // released and the error thrown instead.
  if (!started) return fail(BindingError{STATUS_GENERIC_FAILURE, "The binding runtime is not running"});
  return promise;
}

}  // namespace

BindingResult<std::shared_ptr<TsfnHandle>> create_settle_function(napi_env env) {
  TsfnHandle::Params params;
  params.resource_name = "vorn_ipc_node.promise";
  params.call_js = &settle;
  auto settle_function = TsfnHandle::create(env, params);
  if (!settle_function) {
    auto error = std::move(settle_function).error();
    error.reason = "Failed to create the settle function of the promises";
    return vorn_ipc::err(std::move(error));
  }
  return settle_function;
}

// Rethrows to inspect the fault: a standard exception gives its what() text, a thrown string its
// own text, anything else a fixed message, all as GenericFailure.
BindingError fault_outcome(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return BindingError{STATUS_GENERIC_FAILURE, e.what()};
  } catch (const std::string& text) {
    return BindingError{STATUS_GENERIC_FAILURE, text};
  } catch (const char* text) {
    return BindingError{STATUS_GENERIC_FAILURE, text};
  } catch (...) {
    return BindingError{STATUS_GENERIC_FAILURE, "Panic in async function"};
  }
}

// Setup errors are thrown into JavaScript and nullptr is returned, so the caller sees the
// exception instead of a promise.
napi_value run_promise_method(napi_env env, napi_callback_info info, std::size_t argc, PromiseWork work) noexcept {
  auto promise = start_promise_method(env, info, argc, work);
  if (!promise) {
    throw_error(env, promise.error());
    return nullptr;
  }
  return promise.value();
}

}  // namespace vorn_ipc_node
