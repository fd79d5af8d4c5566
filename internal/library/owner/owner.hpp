// Owners of objects that C libraries hand out.
//
// An Owner holds one object from the moment the library returns it and frees
// it exactly once, with the function the library names for it. It cannot be
// copied; it can be moved. Each library's owners are named in one header of
// their own (mongo/handle.hpp, curl/handle.hpp).
#pragma once

#include <memory>

namespace brimwell::owner {

// Calls `Free` on a non-null pointer.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using Owner = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace brimwell::owner
