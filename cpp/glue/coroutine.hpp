// Coroutines written in C++ that Python drives as its own coroutine objects.
//
// A module function that Python must see as a coroutine (`async def`) is written as a
// C++20 coroutine returning `gl::Async`; inside it, `co_await` takes any Python awaitable
// (a bleak coroutine, a future, `gl::sleep(0.1)`) and gives back its result as a
// py::object, or throws py::error_already_set with the awaitable's exception.
// `make_coroutine` wraps the body into a Python object with __await__, send, throw, close,
// __iter__ and __next__ that delegates to the awaitable under way exactly as `yield from`
// does: what the event loop sends or throws in (asyncio.CancelledError included) reaches
// the awaited object first, its result or exception comes back at the `co_await`, and an
// exception leaving the body is raised out of the driving send()/throw(). So
// asyncio.run(obj), `await obj` in a Python coroutine and asyncio tasks all work, and
// collections.abc.Coroutine recognises the object.
//
//     gl::Async body(py::object client) {
//         py::object r = co_await client.attr("connect")();
//         co_await gl::sleep(0.1);
//         co_return r;
//     }
//     return gl::make_coroutine(body(client), "Client.run");
//
// A C++ catch handler may not contain co_await: catch the error, keep it
// (py::error_already_set is copyable) and await after the handler.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <string>
#include <utility>

namespace zyvra::glue {

namespace py = pybind11;

class Async {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type* promise;
        py::object awaitable;
        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_type) noexcept { promise->pending = std::move(awaitable); }
        py::object await_resume();
    };

    struct promise_type {
        py::object pending;     // the awaitable handed to the driver at the last suspension
        py::object sent;        // result of that awaitable, given back on resumption
        py::object thrown;      // or the exception instance it ended with
        py::object result;      // co_return value
        std::exception_ptr error;

        Async get_return_object() { return Async(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) { result = std::move(value); }
        void unhandled_exception() { error = std::current_exception(); }
        Awaiter await_transform(py::object awaitable) {
            return Awaiter{this, std::move(awaitable)};
        }
    };

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Async& operator=(Async&&) = delete;
    Async(const Async&) = delete;
    ~Async() {
        if (handle_) handle_.destroy();
    }
    handle_type release() { return std::exchange(handle_, {}); }

private:
    explicit Async(handle_type h) : handle_(h) {}
    handle_type handle_;
};

// The Python coroutine object running `body`; `qualname` names it in its repr and in
// asyncio's task descriptions (as a native coroutine's __qualname__ does).
py::object make_coroutine(Async body, const std::string& qualname);

// asyncio.sleep(seconds), looked up when called (so a patched asyncio.sleep is honoured).
py::object sleep(double seconds);

// Raise a Python exception instance as py::error_already_set (traceback kept).
[[noreturn]] void raise_instance(const py::handle& exc);

// Inside a catch handler: the exception being handled as a Python exception instance
// (C++ core errors translated as at the module boundary), for code that must keep it
// across a co_await and raise it later.
py::object current_exception_object();

}  // namespace zyvra::glue
