// An owning pointer to a COM interface: releases its reference when it goes.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace norvale::capture {

template <class T>
class comPtr {
 public:
  comPtr() = default;
  // Takes over a reference the caller owns.
  explicit comPtr(T* p) : p_(p) {}
  comPtr(const comPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  comPtr(comPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  comPtr& operator=(comPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~comPtr() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // For an out parameter: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // QueryInterface for U; empty when the object lacks it (the result in *hr when asked).
  template <class U>
  comPtr<U> as(HRESULT* hr = nullptr) const {
    comPtr<U> r;
    HRESULT h = p_ ? p_->QueryInterface(__uuidof(U), r.putVoid()) : E_POINTER;
    if (FAILED(h)) r.reset();
    if (hr) *hr = h;
    return r;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace norvale::capture
