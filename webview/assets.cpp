#include "webview/assets.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <memory>

namespace tavrin::webview {

std::optional<std::string> brotli_decompress(Bytes stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::uint8_t buffer[4096];
  std::size_t offset = 0;
  for (;;) {
    // Input goes in pieces of at most 4 KiB and output drains through 4 KiB.
    std::size_t piece = std::min<std::size_t>(4096, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t avail_in = piece;
    BrotliDecoderResult result;
    do {
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = sizeof buffer;
      result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += piece - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that has run out is cut short.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<std::string> EmbeddedAssets::lookup_asset(std::string_view key) const {
  const Bytes* stream = table_.assets.find(key);
  if (!stream) return std::nullopt;
  return brotli_decompress(*stream);
}

std::vector<std::pair<std::string_view, Bytes>> EmbeddedAssets::list_assets() const {
  return {table_.assets.entries.begin(), table_.assets.entries.end()};
}

std::vector<PolicyHash> EmbeddedAssets::policy_hashes(std::string_view key) const {
  std::vector<PolicyHash> out = table_.global_hashes;
  if (const auto* own = table_.document_hashes.find(key)) {
    out.insert(out.end(), own->begin(), own->end());
  }
  return out;
}

namespace {

class BlobReader {
 public:
  explicit BlobReader(Bytes blob) : blob_(blob) {}

  bool u32(std::uint32_t& out) { return read(out); }
  bool u64(std::uint64_t& out) { return read(out); }
  bool view(std::uint32_t offset, std::uint32_t length, std::string_view& out) const {
    Bytes b;
    if (!bytes(offset, length, b)) return false;
    out = {reinterpret_cast<const char*>(b.data()), b.size()};
    return true;
  }
  bool bytes(std::uint32_t offset, std::uint32_t length, Bytes& out) const {
    if (offset > blob_.size() || length > blob_.size() - offset) return false;
    out = blob_.subspan(offset, length);
    return true;
  }
  std::size_t position() const { return pos_; }

 private:
  template <class T>
  bool read(T& out) {
    if (blob_.size() - pos_ < sizeof(T)) return false;
    out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(blob_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return true;
  }

  Bytes blob_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<EmbeddedAssetTable> read_asset_blob(Bytes blob) {
  auto bad = [] { return std::unexpected(Error("embedded asset data is damaged")); };
  if (blob.size() < kAssetBlobMagic.size() ||
      std::memcmp(blob.data(), kAssetBlobMagic.data(), kAssetBlobMagic.size()) != 0) {
    return bad();
  }
  BlobReader r(blob.subspan(kAssetBlobMagic.size()));
  BlobReader whole(blob);
  EmbeddedAssetTable table;
  std::uint32_t n_assets, n_disps, n_global, n_docs, n_doc_disps, n_doc_hashes;
  if (!r.u64(table.assets.hash_key) || !r.u64(table.document_hashes.hash_key) || !r.u32(n_assets) ||
      !r.u32(n_disps) || !r.u32(n_global) || !r.u32(n_docs) || !r.u32(n_doc_disps) ||
      !r.u32(n_doc_hashes)) {
    return bad();
  }
  auto read_disps = [&](std::uint32_t n, std::vector<Displacement>& out) {
    out.resize(n);
    for (auto& d : out) {
      if (!r.u32(d.d1) || !r.u32(d.d2)) return false;
    }
    return true;
  };
  if (!read_disps(n_disps, table.assets.displacements) ||
      !read_disps(n_doc_disps, table.document_hashes.displacements)) {
    return bad();
  }
  if (n_assets > blob.size() / 16 || n_docs > blob.size() / 16) return bad();
  table.assets.entries.resize(n_assets);
  for (auto& [key, data] : table.assets.entries) {
    std::uint32_t ko, kl, d_o, dl;
    if (!r.u32(ko) || !r.u32(kl) || !r.u32(d_o) || !r.u32(dl) || !whole.view(ko, kl, key) ||
        !whole.bytes(d_o, dl, data)) {
      return bad();
    }
  }
  auto read_hash = [&](PolicyHash& h) {
    std::uint32_t kind, off, len;
    std::string_view text;
    if (!r.u32(kind) || !r.u32(off) || !r.u32(len) || kind > 1 || !whole.view(off, len, text)) {
      return false;
    }
    h.kind = kind == 0 ? PolicyHash::Kind::Script : PolicyHash::Kind::Style;
    h.source = std::string(text);
    return true;
  };
  if (n_global > blob.size() / 12) return bad();
  table.global_hashes.resize(n_global);
  for (auto& h : table.global_hashes) {
    if (!read_hash(h)) return bad();
  }
  struct DocRef {
    std::uint32_t first, count;
  };
  std::vector<DocRef> refs(n_docs);
  table.document_hashes.entries.resize(n_docs);
  for (std::size_t i = 0; i < n_docs; ++i) {
    std::uint32_t ko, kl;
    if (!r.u32(ko) || !r.u32(kl) || !r.u32(refs[i].first) || !r.u32(refs[i].count) ||
        !whole.view(ko, kl, table.document_hashes.entries[i].first)) {
      return bad();
    }
  }
  if (n_doc_hashes > blob.size() / 12) return bad();
  std::vector<PolicyHash> doc_hashes(n_doc_hashes);
  for (auto& h : doc_hashes) {
    if (!read_hash(h)) return bad();
  }
  for (std::size_t i = 0; i < n_docs; ++i) {
    if (refs[i].first > doc_hashes.size() || refs[i].count > doc_hashes.size() - refs[i].first) {
      return bad();
    }
    auto begin = doc_hashes.begin() + refs[i].first;
    table.document_hashes.entries[i].second.assign(begin, begin + refs[i].count);
  }
  if ((n_assets && n_disps == 0) || (n_docs && n_doc_disps == 0)) return bad();
  return table;
}

}  // namespace tavrin::webview
