// Hands a local file, folder or link to the desktop: its default
// application, or the file manager with the item shown. Commands reach it
// as a state so tests can record instead of launching anything.
#pragma once

#include <string>

#include "base/result.hpp"

namespace tavrin::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_with_default_app(const std::string& path_or_url) = 0;
  virtual Result<void> reveal_in_file_manager(const std::string& path) = 0;
};

// The desktop's own handlers, through the web-view framework.
class DesktopOpener final : public Opener {
 public:
  Result<void> open_with_default_app(const std::string& path_or_url) override;
  Result<void> reveal_in_file_manager(const std::string& path) override;
};

}  // namespace tavrin::shell
