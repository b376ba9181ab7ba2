// The portal side of a screen-share start: session, source choice, start and
// the PipeWire remote, ending in a granted stream or a cancel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "call/capture/portal.hpp"
#include "call/capture/screen_backend.hpp"

namespace tavrin::call::capture {

// Where a start talks to the desktop, and how it can be called off.
struct ScreenStartInputs {
  // D-Bus address to use as the session bus; absent: the session bus GIO finds.
  std::optional<std::string> bus_address;
  // Set from another thread when the share is switched off or the call ends
  // while the dialogue is open; may be null.
  const PortalCancel* cancel = nullptr;
  // "NAME=value" entries for the capture child; absent: this process's.
  std::optional<std::vector<std::string>> environment;
};

// What the user granted: the open session (closed when released), the
// PipeWire remote, the stream and the frame size to ask of the capture.
struct PortalGrant {
  PortalSession session;
  UniqueFd pipewire_fd;
  std::uint32_t node_id = 0;
  std::optional<ScreenSize> stream_size;
  ScreenSize size;
};

// The whole portal dialogue; none when the user (or the cancel) declined.
// Every way out but a grant closes the session it opened.
Result<std::optional<PortalGrant>> run_portal_dialogue(const ScreenStartInputs& inputs);

}  // namespace tavrin::call::capture
