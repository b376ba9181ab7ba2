// Formal mail as the local service keeps it: messages with their folders,
// attachments, widgets and the provenance of bridged e-mail; thread
// summaries, receipts and the user's own folders; the accounts and inbox
// probes of the legacy mail bridge; the answer of an attachment download;
// and the report of an opened global-search hit. Every text (AIDs, times,
// directions, statuses, providers) is opaque here and passes on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/search.hpp"
#include "daemon-client/records/signatures.hpp"
#include "daemon-client/records/tasks.hpp"

namespace tavrin {

// Where a message or thread lies: one of seven fixed folders, or a folder the
// user made, named by its name. {"type":"inbox"}, {"type":"custom","name":"x"}.
struct MailFolder {
  enum Kind : std::uint8_t {
    Inbox,
    Sent,
    Drafts,
    Trash,
    LegacyPromoted,
    LegacyQuarantine,
    LegacyOutboxStaging,
    Custom
  };
  struct CustomName {
    std::string name;  // free text, may be empty
    friend bool operator==(const CustomName&, const CustomName&) = default;
  };
  using Shapes = std::variant<std::monostate, std::monostate, std::monostate, std::monostate,
                              std::monostate, std::monostate, std::monostate, CustomName>;
  Shapes value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static MailFolder fixed(Kind kind);
  static MailFolder custom(std::string name) {
    return MailFolder{Shapes(std::in_place_index<Custom>, CustomName{std::move(name)})};
  }

  friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

// The forms a folder is read from: "newsletters" is a second word for the
// inbox, which is never written back.
struct MailFolderWords {
  std::variant<std::monostate, std::monostate, std::monostate, std::monostate, std::monostate,
               std::monostate, std::monostate, std::monostate, MailFolder::CustomName>
      value;
};

// A folder the user made; the page picks its id and creation time.
struct CustomFolder {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // left out when absent
  std::string created_at;

  friend bool operator==(const CustomFolder&, const CustomFolder&) = default;
};

// How an attachment's content travels: inside the message, or through the
// vault.
struct AttachmentTransfer {
  struct Vault {
    std::string manifest_said;
    std::string file_key;
    std::string home_url;
    friend bool operator==(const Vault&, const Vault&) = default;
  };
  std::variant<std::monostate, Vault> value;  // "inline", "vault"

  friend bool operator==(const AttachmentTransfer&, const AttachmentTransfer&) = default;
};

struct MailAttachment {
  std::string id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string said;
  AttachmentTransfer transfer;
  std::optional<DocumentSignature> signature;  // left out when absent

  friend bool operator==(const MailAttachment&, const MailAttachment&) = default;
};

// POST "/mail/attachment/download": where the service saved the file.
struct MailAttachmentDownload {
  std::string local_path;
  std::optional<DocumentVerification> verification;  // written null when absent

  friend bool operator==(const MailAttachmentDownload&, const MailAttachmentDownload&) = default;
};

enum class TrustTier { Promoted, Quarantine };

// Where a bridged e-mail came from and how its checks went.
struct LegacyProvenance {
  std::string account_id;
  std::uint32_t imap_uid = 0;
  std::string original_message_id;
  std::string from_email;
  std::vector<std::string> to_emails;
  std::vector<std::string> cc_emails;
  bool dkim_pass = false;
  bool spf_pass = false;
  std::string raw_eml_said;
  TrustTier trust_tier = TrustTier::Promoted;
  std::string ingested_at;
  std::string user_anchor_cesr;

  friend bool operator==(const LegacyProvenance&, const LegacyProvenance&) = default;
};

// One formal mail message; also the page's draft. Its three optional members
// are left out when absent, never written null.
struct FormalMessage {
  std::string id;
  std::string thread_id;
  std::optional<std::string> in_reply_to;
  std::string sender_aid;
  std::vector<std::string> recipient_aids;
  std::vector<std::string> cc_aids;
  std::string subject;
  std::string body_html;
  std::string body_plain;
  std::vector<MailAttachment> attachments;
  MailFolder folder;
  std::vector<std::string> labels;
  std::string timestamp;
  std::string direction;
  std::string status;
  std::string cesr_envelope;
  bool encrypted = false;
  bool read = false;
  bool starred = false;
  std::vector<WidgetPayload> widgets;
  std::optional<LegacyProvenance> legacy_provenance;
  std::optional<std::string> owner_aid;

  friend bool operator==(const FormalMessage&, const FormalMessage&) = default;
};

// One thread as the listing and the search show it. Nothing may be null.
struct MailThreadSummary {
  std::string thread_id;
  std::string subject;
  std::vector<std::string> participant_aids;
  std::vector<std::string> recipient_aids;
  std::uint64_t message_count = 0;
  std::string last_message_timestamp;
  std::string last_message_snippet;
  std::uint64_t unread_count = 0;
  bool has_delivery_receipts = false;
  bool has_read_receipts = false;
  MailFolder folder;
  bool has_attachments = false;
  std::vector<std::string> owner_aids;
  std::map<std::string, std::string> legacy_emails;  // ascending keys, a later duplicate wins

  friend bool operator==(const MailThreadSummary&, const MailThreadSummary&) = default;
};

// One signed receipt of a message; its kind is the service's word.
struct MailReceipt {
  std::string id;
  std::string message_id;
  std::string receipt_type;
  std::string signer_aid;
  std::string timestamp;
  std::string cesr_signature;

  friend bool operator==(const MailReceipt&, const MailReceipt&) = default;
};

// One account of the legacy mail bridge; absent optionals are written null.
struct LegacyAccountSummary {
  std::string id;
  std::string email;
  std::string provider;
  std::optional<std::string> display_name;
  bool enabled = false;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_sync_attempt_at;
  std::optional<std::string> last_sync_error;
  std::optional<std::uint32_t> last_sync_ingested;
  json::Value phase;  // required key; null is a value here

  friend bool operator==(const LegacyAccountSummary&, const LegacyAccountSummary&) = default;
};

// How many messages an account's inbox holds, in all and lately.
struct InboxProbe {
  std::uint32_t total = 0;
  std::uint32_t last_30d = 0;
  std::uint32_t last_6mo = 0;
  std::uint32_t last_12mo = 0;

  friend bool operator==(const InboxProbe&, const InboxProbe&) = default;
};

// POST "/search/opened": the hit of a global search the user opened.
struct GlobalSearchOpened {
  std::string query;
  GlobalSearchKind kind = GlobalSearchKind::Message;
  std::string id;
  std::optional<std::string> from_aid;   // left out when absent
  std::optional<std::string> owner_aid;  // left out when absent

  friend bool operator==(const GlobalSearchOpened&, const GlobalSearchOpened&) = default;
};

// Attachment SAID to the local path of its file.
using AttachmentLocations = std::map<std::string, std::string>;

namespace detail {
// The variant `To` holding the alternative at `index`, default-constructed.
template <class To, std::size_t... I>
To variant_at(std::size_t index, std::index_sequence<I...>) {
  To out;
  ((index == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}
}  // namespace detail

inline MailFolder MailFolder::fixed(Kind kind) {
  return MailFolder{
      detail::variant_at<Shapes>(kind, std::make_index_sequence<std::variant_size_v<Shapes>>{})};
}

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MailFolder::CustomName> =
    json::record(json::struct_variant("MailFolder::Custom"),
                 json::member("name", &MailFolder::CustomName::name));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::MailFolderWords> =
    json::tagged("MailFolder", "type", &MailFolderWords::value,
                 {"inbox", "newsletters", "sent", "drafts", "trash", "legacy_promoted",
                  "legacy_quarantine", "legacy_outbox_staging", "custom"});

// A folder reads through its word forms and writes its own word.
template <>
struct tavrin::json::Codec<tavrin::MailFolder> {
  using Words = Codec<MailFolderWords>;
  static constexpr std::size_t kCustomWord = std::size_t{MailFolder::Custom} + 1;

  static bool read(TextReader& r, MailFolder& out) {
    MailFolderWords words;
    if (!Words::read(r, words)) return false;
    out = from_words(std::move(words));
    return true;
  }
  static bool read(const Value& v, MailFolder& out, std::string& err) {
    MailFolderWords words;
    if (!Words::read(v, words, err)) return false;
    out = from_words(std::move(words));
    return true;
  }
  static bool read_buffered(Content& c, MailFolder& out, std::string& err) {
    MailFolderWords words;
    if (!Words::read_buffered(c, words, err)) return false;
    out = from_words(std::move(words));
    return true;
  }
  static void write(Writer& w, const MailFolder& folder) { Words::write(w, to_words(folder)); }
  static Value to_value(const MailFolder& folder) { return Words::to_value(to_words(folder)); }

 private:
  // Word 1 ("newsletters") is the inbox; the words after it sit one place
  // later than the folders they name.
  static MailFolder from_words(MailFolderWords words) {
    const std::size_t index = words.value.index();
    if (index == kCustomWord)
      return MailFolder::custom(std::move(std::get<kCustomWord>(words.value).name));
    return MailFolder::fixed(static_cast<MailFolder::Kind>(index == 0 ? 0 : index - 1));
  }
  static MailFolderWords to_words(const MailFolder& folder) {
    using V = decltype(MailFolderWords::value);
    const std::size_t index = folder.value.index();
    MailFolderWords words{tavrin::detail::variant_at<V>(
        index == 0 ? 0 : index + 1, std::make_index_sequence<std::variant_size_v<V>>{})};
    if (const auto* named = std::get_if<MailFolder::CustomName>(&folder.value))
      std::get<kCustomWord>(words.value) = *named;
    return words;
  }
};

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CustomFolder> =
    json::record("CustomFolder", json::member("id", &CustomFolder::id),
                 json::member("name", &CustomFolder::name),
                 json::member("color", &CustomFolder::color, json::omit_if_absent),
                 json::member("created_at", &CustomFolder::created_at));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::AttachmentTransfer::Vault> =
    json::record(json::struct_variant("AttachmentTransfer::Vault"),
                 json::member("manifest_said", &AttachmentTransfer::Vault::manifest_said),
                 json::member("file_key", &AttachmentTransfer::Vault::file_key),
                 json::member("home_url", &AttachmentTransfer::Vault::home_url));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::AttachmentTransfer> =
    json::tagged("AttachmentTransfer", "type", &AttachmentTransfer::value, {"inline", "vault"});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MailAttachment> = json::record(
    "MailAttachment", json::member("id", &MailAttachment::id),
    json::member("filename", &MailAttachment::filename),
    json::member("mime_type", &MailAttachment::mime_type),
    json::member("size", &MailAttachment::size), json::member("said", &MailAttachment::said),
    json::member("transfer", &MailAttachment::transfer),
    json::member("signature", &MailAttachment::signature, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MailAttachmentDownload> = json::record(
    "MailAttachmentDownload",
    json::member("local_path", &MailAttachmentDownload::local_path, json::defaulted),
    json::member("verification", &MailAttachmentDownload::verification, json::defaulted));

template <>
inline constexpr auto tavrin::json::words_of<tavrin::TrustTier> = json::words<TrustTier>(
    {{TrustTier::Promoted, "promoted"}, {TrustTier::Quarantine, "quarantine"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::LegacyProvenance> =
    json::record("LegacyProvenance", json::member("account_id", &LegacyProvenance::account_id),
                 json::member("imap_uid", &LegacyProvenance::imap_uid),
                 json::member("original_message_id", &LegacyProvenance::original_message_id),
                 json::member("from_email", &LegacyProvenance::from_email),
                 json::member("to_emails", &LegacyProvenance::to_emails, json::defaulted),
                 json::member("cc_emails", &LegacyProvenance::cc_emails, json::defaulted),
                 json::member("dkim_pass", &LegacyProvenance::dkim_pass, json::defaulted),
                 json::member("spf_pass", &LegacyProvenance::spf_pass, json::defaulted),
                 json::member("raw_eml_said", &LegacyProvenance::raw_eml_said),
                 json::member("trust_tier", &LegacyProvenance::trust_tier),
                 json::member("ingested_at", &LegacyProvenance::ingested_at),
                 json::member("user_anchor_cesr", &LegacyProvenance::user_anchor_cesr));

// The array form needs its first fifteen places (the reply reference filled,
// null allowed); the seven after them may run out.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::FormalMessage> = json::record(
    "FormalMessage", json::member("id", &FormalMessage::id),
    json::member("thread_id", &FormalMessage::thread_id),
    json::member("in_reply_to", &FormalMessage::in_reply_to, json::omit_if_absent),
    json::member("sender_aid", &FormalMessage::sender_aid),
    json::member("recipient_aids", &FormalMessage::recipient_aids),
    json::member("cc_aids", &FormalMessage::cc_aids, json::defaulted),
    json::member("subject", &FormalMessage::subject),
    json::member("body_html", &FormalMessage::body_html),
    json::member("body_plain", &FormalMessage::body_plain),
    json::member("attachments", &FormalMessage::attachments, json::defaulted),
    json::member("folder", &FormalMessage::folder),
    json::member("labels", &FormalMessage::labels, json::defaulted),
    json::member("timestamp", &FormalMessage::timestamp),
    json::member("direction", &FormalMessage::direction),
    json::member("status", &FormalMessage::status),
    json::member("cesr_envelope", &FormalMessage::cesr_envelope, json::defaulted),
    json::member("encrypted", &FormalMessage::encrypted, json::defaulted),
    json::member("read", &FormalMessage::read, json::defaulted),
    json::member("starred", &FormalMessage::starred, json::defaulted),
    json::member("widgets", &FormalMessage::widgets, json::defaulted),
    json::member("legacy_provenance", &FormalMessage::legacy_provenance, json::defaulted,
                 json::omit_if_absent),
    json::member("owner_aid", &FormalMessage::owner_aid, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MailThreadSummary> = json::record(
    "MailThreadSummary", json::member("thread_id", &MailThreadSummary::thread_id),
    json::member("subject", &MailThreadSummary::subject),
    json::member("participant_aids", &MailThreadSummary::participant_aids),
    json::member("recipient_aids", &MailThreadSummary::recipient_aids, json::defaulted),
    json::member("message_count", &MailThreadSummary::message_count),
    json::member("last_message_timestamp", &MailThreadSummary::last_message_timestamp),
    json::member("last_message_snippet", &MailThreadSummary::last_message_snippet),
    json::member("unread_count", &MailThreadSummary::unread_count),
    json::member("has_delivery_receipts", &MailThreadSummary::has_delivery_receipts),
    json::member("has_read_receipts", &MailThreadSummary::has_read_receipts),
    json::member("folder", &MailThreadSummary::folder),
    json::member("has_attachments", &MailThreadSummary::has_attachments),
    json::member("owner_aids", &MailThreadSummary::owner_aids, json::defaulted),
    json::member("legacy_emails", &MailThreadSummary::legacy_emails, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::MailReceipt> =
    json::record("MailReceipt", json::member("id", &MailReceipt::id),
                 json::member("message_id", &MailReceipt::message_id),
                 json::member("receipt_type", &MailReceipt::receipt_type),
                 json::member("signer_aid", &MailReceipt::signer_aid),
                 json::member("timestamp", &MailReceipt::timestamp),
                 json::member("cesr_signature", &MailReceipt::cesr_signature));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::LegacyAccountSummary> =
    json::record("LegacyAccountSummary", json::member("id", &LegacyAccountSummary::id),
                 json::member("email", &LegacyAccountSummary::email),
                 json::member("provider", &LegacyAccountSummary::provider),
                 json::member("display_name", &LegacyAccountSummary::display_name),
                 json::member("enabled", &LegacyAccountSummary::enabled),
                 json::member("last_sync_at", &LegacyAccountSummary::last_sync_at),
                 json::member("last_sync_attempt_at", &LegacyAccountSummary::last_sync_attempt_at),
                 json::member("last_sync_error", &LegacyAccountSummary::last_sync_error),
                 json::member("last_sync_ingested", &LegacyAccountSummary::last_sync_ingested),
                 json::member("phase", &LegacyAccountSummary::phase));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::InboxProbe> =
    json::record("InboxProbe", json::member("total", &InboxProbe::total),
                 json::member("last_30d", &InboxProbe::last_30d),
                 json::member("last_6mo", &InboxProbe::last_6mo),
                 json::member("last_12mo", &InboxProbe::last_12mo));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchOpened> = json::record(
    "GlobalSearchOpened", json::member("query", &GlobalSearchOpened::query),
    json::member("kind", &GlobalSearchOpened::kind), json::member("id", &GlobalSearchOpened::id),
    json::member("from_aid", &GlobalSearchOpened::from_aid, json::defaulted, json::omit_if_absent),
    json::member("owner_aid", &GlobalSearchOpened::owner_aid, json::defaulted,
                 json::omit_if_absent));
