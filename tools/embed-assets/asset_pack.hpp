// Turns a folder into the embedded asset data: every file Brotli-compressed,
// the SHA-256 policy hashes of scripts, and perfect-hash indexes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webview/assets.hpp"

namespace tavrin::embed {

struct PackedFile {
  std::string key;  // "/" + path relative to the folder
  std::string compressed;
};

struct PackedDocument {
  std::string key;
  std::vector<webview::PolicyHash> hashes;  // inline scripts and styles
};

struct Pack {
  std::vector<PackedFile> files;  // slot order
  std::uint64_t hash_key = 0;
  std::vector<webview::Displacement> displacements;
  std::vector<webview::PolicyHash> global_hashes;  // scripts, by source text
  std::vector<PackedDocument> documents;           // slot order
  std::uint64_t document_hash_key = 0;
  std::vector<webview::Displacement> document_displacements;
};

struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<webview::Displacement> displacements;
  std::vector<std::uint32_t> slot_of_key;  // key index -> slot
};

// Finds a hash key and displacements that give every key its own slot.
// Deterministic: the same keys give the same result.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys);

// "'sha256-<base64>'"
std::string sha256_source(std::string_view bytes);

// Sources of a document's inline <script> and <style> blocks.
std::vector<webview::PolicyHash> inline_hashes(std::string_view html);

// Brotli, quality 11, 4 MiB window.
std::string brotli_compress(std::string_view bytes);

// Reads and packs every regular file below `dir`; names beginning with "."
// and those in `exclude` (relative paths) are skipped.
Result<Pack> pack_folder(const std::filesystem::path& dir, const std::vector<std::string>& exclude);

// Packs files given in memory (key -> bytes); for tests and the tool alike.
Pack pack_files(std::vector<std::pair<std::string, std::string>> files);

// The data file read by webview::read_asset_blob.
std::string write_blob(const Pack& pack);

// A C++ source that embeds `blob_path` with .incbin and defines
// `std::span<const std::uint8_t> <symbol>()`. `digest` changes the text
// whenever the data changes, so compiler caches never serve stale objects.
std::string embedding_source(const std::string& symbol, const std::string& blob_path,
                             std::string_view digest);

}  // namespace tavrin::embed
