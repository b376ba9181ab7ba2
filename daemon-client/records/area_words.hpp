// Small words carried by the records of several areas: the download state of
// a shared channel file, the kind of a document seal, the change a file
// version records and whether a channel roster is signed. None has a
// catch-all: an unknown word fails the record that carries it.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

enum class DownloadStatus {
  Available,
  Downloading,
  Downloaded,
  Expired,
  Failed,
  AlreadyLocal,
  WaitingForSender
};
enum class QrSealKind { Offline, Twin };
enum class FileChangeType {
  InitialVersion,
  ContentModified,
  MetadataModified,
  SchemaApplied,
  SchemaUpdated,
  SignatureAdded
};
enum class RosterTrust { Signed, Unsigned };

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::DownloadStatus> = json::in_content(
    json::words<DownloadStatus>({{DownloadStatus::Available, "available"},
                                 {DownloadStatus::Downloading, "downloading"},
                                 {DownloadStatus::Downloaded, "downloaded"},
                                 {DownloadStatus::Expired, "expired"},
                                 {DownloadStatus::Failed, "failed"},
                                 {DownloadStatus::AlreadyLocal, "already_local"},
                                 {DownloadStatus::WaitingForSender, "waiting_for_sender"}}),
    json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::QrSealKind> = json::in_content(
    json::words<QrSealKind>({{QrSealKind::Offline, "offline"}, {QrSealKind::Twin, "twin"}}),
    json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::FileChangeType> = json::in_content(
    json::words<FileChangeType>({{FileChangeType::InitialVersion, "InitialVersion"},
                                 {FileChangeType::ContentModified, "ContentModified"},
                                 {FileChangeType::MetadataModified, "MetadataModified"},
                                 {FileChangeType::SchemaApplied, "SchemaApplied"},
                                 {FileChangeType::SchemaUpdated, "SchemaUpdated"},
                                 {FileChangeType::SignatureAdded, "SignatureAdded"}}),
    json::ContentWords::IndexOrUnitMap);

template <>
inline constexpr auto tavrin::json::words_of<tavrin::RosterTrust> =
    json::in_content(json::words<RosterTrust>({{RosterTrust::Signed, "signed"},
                                               {RosterTrust::Unsigned, "unsigned"}}),
                     json::ContentWords::IndexOrUnitMap);
