// Generators written in C++ that Python drives as its own generator objects.
//
// A module function that Python must see as a generator (a `def` with `yield`) returns
// `gl::make_generator(state, qualname)`, where `state` is a C++ state machine: each step
// gets the value sent in (None for next()) and either yields a value or finishes (the
// generator's return value, StopIteration.value). The object behaves as the interpreter's
// generators do:
//   - iter(g) is g; next(g) is g.send(None); nothing runs before the first step, and a
//     non-None value sent then is a TypeError;
//   - an exception leaving a step ends the generator and propagates (a StopIteration
//     leaking out becomes RuntimeError("generator raised StopIteration"), as in PEP 479);
//   - throw(exc) delivers exc to the state machine at its suspension point (by default it
//     ends the generator and propagates); thrown before the first step, or after the end,
//     it propagates without running anything;
//   - close() lets the state release what it holds (GeneratorExit at the suspension point);
//     a generator dropped while suspended is closed the same way;
//   - a finished generator raises StopIteration on every later step and drops its state,
//     releasing everything it held;
//   - collections.abc.Generator recognises it (iterator, send, throw, close).
//
//     class Countdown : public gl::GeneratorState {
//         int n_;
//     public:
//         explicit Countdown(int n) : n_(n) {}
//         gl::Step next(py::handle) override {
//             if (n_ == 0) return gl::finish();
//             return gl::yield(py::int_(n_--));
//         }
//     };
//     return gl::make_generator(std::make_unique<Countdown>(3), "countdown");
//
// The object is not tracked by the cyclic garbage collector: a state that holds a
// reference back to its own generator keeps both alive.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zyvra::glue {

namespace py = pybind11;

// What a step produced: a value to yield, or the end with the generator's return value.
struct Step {
    py::object value;
    bool finished = false;
};

inline Step yield(py::object value) { return Step{std::move(value), false}; }
inline Step finish(py::object result = py::none()) { return Step{std::move(result), true}; }

class GeneratorState {
public:
    virtual ~GeneratorState() = default;

    // One step: `sent` is the value sent in (None for next() and for the first step).
    virtual Step next(py::handle sent) = 0;

    // throw(exc) at the suspension point. The default does what a `yield` outside any try
    // block does: raise it (the generator ends with it).
    virtual Step thrown(const py::object& exc);

    // close() at the suspension point (GeneratorExit): release what the state holds. May
    // raise; it cannot yield. The generator is finished afterwards in every case.
    virtual void closed() {}
};

// The Python generator object driving `state`; `qualname` names it in its repr, as a
// generator function's __qualname__ does.
py::object make_generator(std::unique_ptr<GeneratorState> state, const std::string& qualname);

// The same for a state machine given as callables: `next` as GeneratorState::next,
// `thrown` and `closed` as the hooks (empty: the defaults).
py::object make_generator(std::function<Step(py::handle)> next, const std::string& qualname,
                          std::function<Step(const py::object&)> thrown = {},
                          std::function<void()> closed = {});

}  // namespace zyvra::glue
