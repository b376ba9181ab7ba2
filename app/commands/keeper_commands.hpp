// The vault ("keeper") commands: lock state, items, sharing, grants and
// import forward to the service; reading an import file, decoding QR images
// and the camera scan work locally.
//
// The camera scan captures with the registered media::CameraCaptureOptions
// when the application (or a test) registered some, else with the defaults;
// the page never chooses the source.
#pragma once

#include <cstdint>

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

// Larger import files are refused ("file_too_large") without being read whole.
inline constexpr std::uint64_t kMaxImportFileBytes = 64u << 20;

void register_keeper_commands(CommandRegistry& registry);

}  // namespace tavrin::app
