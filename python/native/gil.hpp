// Waiting without the interpreter lock, safely for daemon threads.
//
// A daemon thread still waiting here when the interpreter finalizes must not take the lock back:
// the interpreter ends such a thread by a forced unwind (pthread_exit) when it asks for the lock,
// and an unwind that starts in a destructor (py::gil_scoped_release's) reaches std::terminate, so
// the whole program aborts at exit. Here the lock is taken back in ordinary code, and a thread that
// comes back once finalization has begun parks for good instead: the process is exiting, and the
// thread must touch no Python object again.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace movrek::python {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Takes the lock back, or parks the thread for good when the interpreter is finalizing.
inline void retake_gil(PyThreadState* state) {
  while (interpreter_finalizing()) ::pause();
  PyEval_RestoreThread(state);
}

// Runs `wait` with the interpreter lock released and returns what it returns. `wait` must not
// touch Python objects. An exception from it is rethrown once the lock is back.
template <class Wait>
auto without_gil(Wait&& wait) -> decltype(wait()) {
  using Result = decltype(wait());
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      wait();
    } catch (...) {
      failure = std::current_exception();
    }
    retake_gil(state);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(wait());
    } catch (...) {
      failure = std::current_exception();
    }
    retake_gil(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace movrek::python
