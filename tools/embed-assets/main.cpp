// embed-assets --dir FOLDER --out OUTDIR --symbol NAME [--exclude RELPATH]...
// Writes OUTDIR/NAME.bin (the asset data) and OUTDIR/NAME.cpp (its
// embedding); files are only rewritten when their contents change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/embed-assets/asset_pack.hpp"

namespace {

bool write_if_changed(const std::filesystem::path& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream old;
    old << in.rdbuf();
    if (old.str() == bytes) return true;
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string hex_digest(const std::string& bytes) {
  std::string source = tavrin::embed::sha256_source(bytes);  // "'sha256-...'"
  return source.substr(8, source.size() - 9);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out_dir, symbol;
  std::vector<std::string> exclude;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--out")
      out_dir = argv[i + 1];
    else if (flag == "--symbol")
      symbol = argv[i + 1];
    else if (flag == "--exclude")
      exclude.emplace_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "embed-assets: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (dir.empty() || out_dir.empty() || symbol.empty()) {
    std::fprintf(
        stderr,
        "usage: embed-assets --dir FOLDER --out OUTDIR --symbol NAME [--exclude RELPATH]...\n");
    return 2;
  }
  auto pack = tavrin::embed::pack_folder(dir, exclude);
  if (!pack) {
    std::fprintf(stderr, "embed-assets: %s\n", pack.error().chain_text().c_str());
    return 1;
  }
  std::filesystem::create_directories(out_dir);
  std::filesystem::path blob_path = std::filesystem::absolute(out_dir) / (symbol + ".bin");
  std::string blob = tavrin::embed::write_blob(*pack);
  std::string source =
      tavrin::embed::embedding_source(symbol, blob_path.string(), hex_digest(blob));
  if (!write_if_changed(blob_path, blob) ||
      !write_if_changed(std::filesystem::path(out_dir) / (symbol + ".cpp"), source)) {
    std::fprintf(stderr, "embed-assets: cannot write into %s\n", out_dir.c_str());
    return 1;
  }
  return 0;
}
