// What the service link tasks need from the application shell, as narrow
// interfaces: the shell implements them over the web-view framework; tests
// use recording doubles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace tavrin::app {

// Emits a page event to every window and listener, its payload given as
// JSON text (records keep their member order). Fails for a name with a
// character other than a letter, a digit, "-", "/", ":" or "_".
class PageEventSink {
 public:
  virtual ~PageEventSink() = default;
  virtual Result<void> emit(std::string_view name, std::string payload_json) = 0;
};

// The local files the page may open or reveal. Adding reads the file
// system, so it ends once the work on the blocking pool has.
class OpenablePaths {
 public:
  virtual ~OpenablePaths() = default;
  virtual Task<void> add(std::vector<std::string> paths) = 0;
};

// Starts the orderly quit and returns at once.
class GracefulQuit {
 public:
  virtual ~GracefulQuit() = default;
  virtual void request() = 0;
};

// The window labelled "main", when it exists.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual bool exists() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> focus() = 0;
};

}  // namespace tavrin::app
