// The embedded front end: files by path, each one Brotli stream, found
// through a perfect-hash index, plus the policy hashes of its scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "webview/siphash.hpp"

namespace tavrin::webview {

struct PolicyHash {
  enum class Kind : std::uint8_t { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-" base64 digest "'"
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

// Built once; finds a key with one hash and one whole-key comparison.
template <class V>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::pair<std::string_view, V>> entries;  // slot order

  const V* find(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return nullptr;
    auto slot = slot_of(key_hashes(hash_key, key), displacements,
                        static_cast<std::uint32_t>(entries.size()));
    const auto& entry = entries[slot];
    return entry.first == key ? &entry.second : nullptr;
  }
};

using Bytes = std::span<const std::uint8_t>;

struct EmbeddedAssetTable {
  PerfectHashMap<Bytes> assets;  // values: one complete Brotli stream each
  std::vector<PolicyHash> global_hashes;
  PerfectHashMap<std::vector<PolicyHash>> document_hashes;
};

// What the framework asks of the page's files, in this order.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void prepare() {}
  // Decompressed bytes, or nullopt for a missing key or a damaged stream.
  virtual std::optional<std::string> lookup_asset(std::string_view key) const = 0;
  // Every entry in slot order with its stored (compressed) bytes.
  virtual std::vector<std::pair<std::string_view, Bytes>> list_assets() const = 0;
  // The global hashes, then the document's own.
  virtual std::vector<PolicyHash> policy_hashes(std::string_view key) const = 0;
};

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(EmbeddedAssetTable table) : table_(std::move(table)) {}
  std::optional<std::string> lookup_asset(std::string_view key) const override;
  std::vector<std::pair<std::string_view, Bytes>> list_assets() const override;
  std::vector<PolicyHash> policy_hashes(std::string_view key) const override;
  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

// Decodes one complete Brotli stream; nullopt on an error or a cut stream.
std::optional<std::string> brotli_decompress(Bytes stream);

// The data file written by the embedding tool. All numbers little-endian:
//   "WVASSET1", u64 asset hash key, u64 document hash key,
//   u32 asset count, asset displacement count, global hash count,
//       document count, document displacement count, document hash count,
//   displacements (u32 d1, u32 d2): assets', then documents',
//   assets in slot order (u32 key offset, key length, data offset, data length),
//   global hashes (u32 kind, text offset, text length),
//   documents in slot order (u32 key offset, key length, first hash, hash count),
//   document hashes (u32 kind, text offset, text length),
// then the bytes that the offsets (from the file's start) point into.
inline constexpr std::string_view kAssetBlobMagic = "WVASSET1";

// A table whose keys and streams point into `blob`, which must outlive it.
Result<EmbeddedAssetTable> read_asset_blob(Bytes blob);

}  // namespace tavrin::webview
