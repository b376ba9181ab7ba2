// The system clipboard's image, for the commands that paste it. A state set
// at start, so tests can hand in an image (or none) of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::webview {
class App;
}

namespace tavrin::shell {

// Four bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current image, or none when the clipboard holds no image (text,
  // nothing, or it cannot be read). Waits for the windowing system: call it
  // off the GUI thread.
  virtual std::optional<ClipboardImage> image() = 0;
};

// The desktop's clipboard, through the web-view framework.
class DesktopClipboard final : public Clipboard {
 public:
  explicit DesktopClipboard(const webview::App& app) : app_(app) {}
  std::optional<ClipboardImage> image() override;

 private:
  const webview::App& app_;
};

}  // namespace tavrin::shell
