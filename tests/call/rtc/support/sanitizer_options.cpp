// Leak checking in the sanitizer build. GLib gives up blocks on purpose
// (its quark table leaves the old block behind when it grows, once
// GStreamer has registered enough names), and the fast unwinder stops at
// GLib's allocator, so such reports cannot be told apart from each other:
// allocations made inside GLib are not counted. Everything else still is.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
