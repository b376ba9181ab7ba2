// Small owners for GLib handles, used only inside the framework.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tavrin::webview::gtk {

// Holds one reference to a GObject and drops it on destruction.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  // Adds a reference of its own.
  static GObjectPtr ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// Owns memory from g_malloc (texts returned "transfer full").
class GText {
 public:
  explicit GText(char* p = nullptr) : p_(p) {}
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  ~GText() { g_free(p_); }
  const char* get() const { return p_ ? p_ : ""; }
  bool empty() const { return !p_ || !*p_; }

 private:
  char* p_;
};

// Owns a GError.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const char* message() const { return e_ ? e_->message : ""; }
  const GError* get() const { return e_; }
  bool matches(GQuark domain, int code) const { return e_ && g_error_matches(e_, domain, code); }

 private:
  GError* e_ = nullptr;
};

}  // namespace tavrin::webview::gtk
