// Instances of the SDK's Python classes: the object header, the native payload and the borrow
// flag, plus the shared and exclusive borrows that refuse re-entrant or concurrent use.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "python/kit/error.hpp"
#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

template <class T>
struct Instance {
  PyObject_HEAD
  T payload;
  // 0 free, n > 0 shared borrows in progress, -1 one exclusive borrow.
  std::atomic<std::int64_t> borrow;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<std::int64_t>& flag) : flag_(&flag) {
    std::int64_t cur = flag.load();
    do {
      if (cur == -1) raise_runtime_error("Already mutably borrowed");
    } while (!flag.compare_exchange_weak(cur, cur + 1));
  }
  ~SharedBorrow() {
    if (flag_) flag_->fetch_sub(1);
  }
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;

 private:
  std::atomic<std::int64_t>* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<std::int64_t>& flag) : flag_(&flag) {
    std::int64_t expected = 0;
    if (!flag.compare_exchange_strong(expected, -1)) raise_runtime_error("Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (flag_) flag_->store(0);
  }
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;

 private:
  std::atomic<std::int64_t>* flag_;
};

// The deallocation slot: release the payload, then free through the type's tp_free.
template <class T>
void dealloc_instance(PyObject* self) {
  auto* obj = reinterpret_cast<Instance<T>*>(self);
  obj->payload.~T();
  obj->borrow.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (!free_fn) Py_FatalError("PyBaseObject_Type should have tp_free");
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Allocates an instance of `type` (which must be T's type or a subtype) holding `payload`.
template <class T>
Ref make_instance(PyTypeObject* type, T payload) {
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc_fn ? alloc_fn(type, 0) : nullptr;
  if (!o) throw PyErrSet{};
  auto* obj = reinterpret_cast<Instance<T>*>(o);
  new (&obj->payload) T(std::move(payload));
  new (&obj->borrow) std::atomic<std::int64_t>(0);
  return Ref::steal(o);
}

// True when o's type is `type` or a subtype of it.
inline bool is_instance_of(PyObject* o, PyTypeObject* type) {
  return Py_TYPE(o) == type || PyType_IsSubtype(Py_TYPE(o), type);
}

// "argument 'x': 'int' object is not an instance of 'C'" (or the 'None' form); without an
// argument name, the form used for the instance a method is called on.
[[noreturn]] void raise_downcast_error(PyObject* o, const char* class_name, const char* arg_name);

}  // namespace vx_dodo_sdk::python::kit
