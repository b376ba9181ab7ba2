#include "tools/embed-assets/asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

namespace tavrin::embed {
namespace {

using webview::Displacement;
using webview::KeyHashes;
using webview::PolicyHash;

constexpr std::size_t kBucketSize = 5;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool try_key(std::uint64_t key, const std::vector<std::string>& keys, PerfectHash& out) {
  std::size_t n = keys.size();
  std::size_t buckets_len = (n + kBucketSize - 1) / kBucketSize;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(webview::key_hashes(key, k));
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> order(buckets_len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<Displacement> disps(buckets_len);
  std::vector<std::uint32_t> slot_of_key(n);
  std::vector<std::uint64_t> taken(n, 0);  // generation that placed a key, 0 = free
  std::vector<std::uint64_t> trial(n, 0);
  std::uint64_t generation = 0;
  std::uint64_t placed = 1;  // ids above every generation mark placed slots
  for (std::size_t b : order) {
    bool found = false;
    for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
        ++generation;
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          std::uint32_t mixed = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          std::uint32_t slot = mixed % static_cast<std::uint32_t>(n);
          if (taken[slot] != 0 || trial[slot] == generation) {
            ok = false;
            break;
          }
          trial[slot] = generation;
          slot_of_key[i] = slot;
        }
        if (ok) {
          for (std::size_t i : buckets[b]) taken[slot_of_key[i]] = placed;
          disps[b] = {d1, d2};
          found = true;
        }
      }
    }
    if (!found) return false;
  }
  out = {key, std::move(disps), std::move(slot_of_key)};
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The text between each opening tag without a "src" attribute and its closing tag.
void collect_inline(std::string_view html, std::string_view tag, PolicyHash::Kind kind,
                    std::vector<PolicyHash>& out) {
  std::string lower = ascii_lower(html);
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag);
  std::size_t at = 0;
  while ((at = lower.find(open, at)) != std::string::npos) {
    std::size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view attrs =
        std::string_view(lower).substr(at + open.size(), tag_end - at - open.size());
    std::size_t end = lower.find(close, tag_end);
    if (end == std::string::npos) break;
    if (attrs.find("src=") == std::string_view::npos) {
      std::string_view body = html.substr(tag_end + 1, end - tag_end - 1);
      if (!body.empty()) out.push_back({kind, sha256_source(body)});
    }
    at = end;
  }
}

}  // namespace

PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::uint64_t state = 0x5eed0f0a55e7b1e5ULL;
  for (;;) {
    PerfectHash out;
    if (try_key(splitmix(state), keys, out)) return out;
  }
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::vector<PolicyHash> inline_hashes(std::string_view html) {
  std::vector<PolicyHash> out;
  collect_inline(html, "script", PolicyHash::Kind::Script, out);
  collect_inline(html, "style", PolicyHash::Kind::Style, out);
  return out;
}

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

Pack pack_files(std::vector<std::pair<std::string, std::string>> files) {
  Pack pack;
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : files) keys.push_back(key);
  PerfectHash ph = build_perfect_hash(keys);
  pack.hash_key = ph.hash_key;
  pack.displacements = ph.displacements;
  pack.files.resize(files.size());
  std::vector<PackedDocument> docs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [key, bytes] = files[i];
    pack.files[ph.slot_of_key[i]] = {key, brotli_compress(bytes)};
    if (key.ends_with(".js") || key.ends_with(".mjs")) {
      pack.global_hashes.push_back({PolicyHash::Kind::Script, sha256_source(bytes)});
    }
    if (key.ends_with(".html")) docs.push_back({key, inline_hashes(bytes)});
  }
  std::sort(pack.global_hashes.begin(), pack.global_hashes.end(),
            [](const PolicyHash& a, const PolicyHash& b) { return a.source < b.source; });
  std::vector<std::string> doc_keys;
  for (const auto& d : docs) doc_keys.push_back(d.key);
  PerfectHash dph = build_perfect_hash(doc_keys);
  pack.document_hash_key = dph.hash_key;
  pack.document_displacements = dph.displacements;
  pack.documents.resize(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i)
    pack.documents[dph.slot_of_key[i]] = std::move(docs[i]);
  return pack;
}

Result<Pack> pack_folder(const std::filesystem::path& dir,
                         const std::vector<std::string>& exclude) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> files;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(Error("read folder " + dir.string() + ": " + ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error("read folder " + dir.string() + ": " + ec.message()));
    std::string name = it->path().filename().string();
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (name.starts_with('.') || std::find(exclude.begin(), exclude.end(), rel) != exclude.end()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) return std::unexpected(Error("read file " + it->path().string()));
    files.emplace_back("/" + rel, bytes.str());
  }
  return pack_files(std::move(files));
}

std::string write_blob(const Pack& pack) {
  std::size_t doc_hash_count = 0;
  for (const auto& d : pack.documents) doc_hash_count += d.hashes.size();
  std::size_t header = webview::kAssetBlobMagic.size() + 16 + 24 +
                       8 * (pack.displacements.size() + pack.document_displacements.size()) +
                       16 * pack.files.size() + 12 * pack.global_hashes.size() +
                       16 * pack.documents.size() + 12 * doc_hash_count;
  std::string data;  // what the offsets point into, placed after the header
  auto place = [&](std::string_view bytes) {
    std::uint32_t offset = static_cast<std::uint32_t>(header + data.size());
    data.append(bytes);
    return offset;
  };
  std::string out(webview::kAssetBlobMagic);
  put_u64(out, pack.hash_key);
  put_u64(out, pack.document_hash_key);
  for (std::size_t n :
       {pack.files.size(), pack.displacements.size(), pack.global_hashes.size(),
        pack.documents.size(), pack.document_displacements.size(), doc_hash_count}) {
    put_u32(out, static_cast<std::uint32_t>(n));
  }
  for (const auto* list : {&pack.displacements, &pack.document_displacements}) {
    for (const auto& d : *list) {
      put_u32(out, d.d1);
      put_u32(out, d.d2);
    }
  }
  for (const auto& f : pack.files) {
    put_u32(out, place(f.key));
    put_u32(out, static_cast<std::uint32_t>(f.key.size()));
    put_u32(out, place(f.compressed));
    put_u32(out, static_cast<std::uint32_t>(f.compressed.size()));
  }
  auto put_hash = [&](const PolicyHash& h) {
    put_u32(out, h.kind == PolicyHash::Kind::Script ? 0 : 1);
    put_u32(out, place(h.source));
    put_u32(out, static_cast<std::uint32_t>(h.source.size()));
  };
  for (const auto& h : pack.global_hashes) put_hash(h);
  std::uint32_t first = 0;
  for (const auto& d : pack.documents) {
    put_u32(out, place(d.key));
    put_u32(out, static_cast<std::uint32_t>(d.key.size()));
    put_u32(out, first);
    put_u32(out, static_cast<std::uint32_t>(d.hashes.size()));
    first += static_cast<std::uint32_t>(d.hashes.size());
  }
  for (const auto& d : pack.documents) {
    for (const auto& h : d.hashes) put_hash(h);
  }
  out += data;
  return out;
}

std::string embedding_source(const std::string& symbol, const std::string& blob_path,
                             std::string_view digest) {
  std::string escaped;
  for (char c : blob_path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  std::string s;
  s += "// Generated by embed-assets.\n#include <cstdint>\n#include <span>\n\n";
  // In the code, not a comment: caches that hash preprocessed text must see it change.
  s += "[[maybe_unused]] static constexpr char kDataDigest[] = \"";
  s += digest;
  s += "\";\n\n";
  s += "asm(\".section .rodata." + symbol + ",\\\"a\\\"\\n\"\n";
  s += "    \".balign 16\\n\"\n";
  s += "    \"" + symbol + "_begin:\\n\"\n";
  s += "    \".incbin \\\"" + [&] {
    std::string e;
    for (char c : escaped) {
      if (c == '\\' || c == '"') e += '\\';
      e += c;
    }
    return e;
  }() + "\\\"\\n\"\n";
  s += "    \"" + symbol + "_end:\\n\"\n";
  s += "    \".previous\\n\");\n\n";
  s += "extern \"C\" const std::uint8_t " + symbol + "_begin[];\n";
  s += "extern \"C\" const std::uint8_t " + symbol + "_end[];\n\n";
  s += "std::span<const std::uint8_t> " + symbol + "() {\n";
  s += "  return {" + symbol + "_begin, static_cast<std::size_t>(" + symbol + "_end - " + symbol +
       "_begin)};\n}\n";
  return s;
}

}  // namespace tavrin::embed
