#include "app/commands/all_commands.hpp"

#include "app/commands/admin_commands.hpp"
#include "app/commands/administration.hpp"
#include "app/commands/app_settings.hpp"
#include "app/commands/calendar.hpp"
#include "app/commands/calls.hpp"
#include "app/commands/channel_activity.hpp"
#include "app/commands/channels.hpp"
#include "app/commands/check_text.hpp"
#include "app/commands/client_commands.hpp"
#include "app/commands/contact_desks.hpp"
#include "app/commands/contacts.hpp"
#include "app/commands/cosign_commands.hpp"
#include "app/commands/credentials.hpp"
#include "app/commands/device_commands.hpp"
#include "app/commands/documents.hpp"
#include "app/commands/extension_commands.hpp"
#include "app/commands/files.hpp"
#include "app/commands/governance.hpp"
#include "app/commands/identifiers.hpp"
#include "app/commands/keeper_commands.hpp"
#include "app/commands/mail.hpp"
#include "app/commands/messaging.hpp"
#include "app/commands/p2p_commands.hpp"
#include "app/commands/paste_image.hpp"
#include "app/commands/pending_items.hpp"
#include "app/commands/rooms.hpp"
#include "app/commands/security_commands.hpp"
#include "app/commands/service_commands.hpp"
#include "app/commands/spaces.hpp"
#include "app/commands/tasks.hpp"
#include "app/commands/tray.hpp"

namespace tavrin::app {

void register_all_commands(CommandRegistry& registry) {
  register_client_commands(registry);
  register_app_settings_commands(registry);
  register_pending_commands(registry);
  register_tray_commands(registry);
  register_text_check_commands(registry);
  register_service_commands(registry);
  register_extension_commands(registry);
  register_admin_commands(registry);
  register_administration_commands(registry);
  register_identifier_commands(registry);
  register_keeper_commands(registry);
  register_security_commands(registry);
  register_calendar_commands(registry);
  register_room_commands(registry);
  register_governance_commands(registry);
  register_credential_commands(registry);
  register_document_commands(registry);
  register_messaging_commands(registry);
  register_contact_desk_commands(registry);
  register_channel_activity_commands(registry);
  register_contact_commands(registry);
  register_mail_commands(registry);
  register_device_commands(registry);
  register_cosign_commands(registry);
  register_p2p_commands(registry);
  register_file_commands(registry);
  register_channel_commands(registry);
  register_paste_commands(registry);
  register_task_commands(registry);
  register_space_commands(registry);
  register_call_signalling_commands(registry);
}

}  // namespace tavrin::app
