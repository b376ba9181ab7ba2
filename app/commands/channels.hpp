// Channels: listing, opening, creating and changing them; their messages,
// history, files, membership and roster; the vault, relay usage and drain
// devices; anonymous groups and report drops. The service does the work;
// these commands carry the page's values to it and its answers back. The
// only thing they keep is the local paths of channel files the service
// names, which the page may then open.
#pragma once

#include <string>

#include "app/commands/dispatcher.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "daemon-client/records/channel_requests.hpp"
#include "daemon-client/records/channels.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::app {

// POST "/messaging/channels/{said}/share-file": the one share request of
// every command that shares a file into a channel.
Task<Result<ShareFileResult>> share_channel_file(daemon::DaemonClient& client,
                                                 const std::string& said, ShareFileRequest request);

void register_channel_commands(CommandRegistry& registry);

}  // namespace tavrin::app
