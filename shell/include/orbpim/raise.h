// The one rule by which failures travel: inside an operation a failure is raised as its
// code; the operation's outermost frame (every COM method, exported function, callback and
// thread entry) runs its body through Guard, which returns a raised code unchanged and turns
// any other exception (a failed allocation inside a container, say) into ORB_E_UNEXPECTED.
// Nothing crosses that frame.
#pragma once

#include <type_traits>
#include <utility>

#include "orbpim/result_codes.h"

namespace orbpim {

// The exception object of a raised failure: it carries only the code.
struct RaisedCode {
  HRESULT code;
};

[[noreturn]] inline void Raise(HRESULT hr) { throw RaisedCode{hr}; }

// Raises `hr` when it is a failure; returns it (S_OK, S_FALSE, ...) otherwise.
inline HRESULT Check(HRESULT hr) {
  if (FAILED(hr)) Raise(hr);
  return hr;
}

// Raises ORB_E_POINTER for a null pointer argument.
template <class P>
inline void CheckPointer(P* p) {
  if (p == nullptr) Raise(ORB_E_POINTER);
}

// Runs `body` as an operation's outermost frame. A body returning HRESULT has that result
// returned; a void body gives S_OK.
template <class F>
HRESULT Guard(F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return S_OK;
    } else {
      return static_cast<HRESULT>(std::forward<F>(body)());
    }
  } catch (const RaisedCode& e) {
    return e.code;
  } catch (...) {
    return ORB_E_UNEXPECTED;
  }
}

}  // namespace orbpim
