#include "spell/checkers.hpp"

#include <nuspell/dictionary.hxx>

#include <spanstream>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "spell/embedded.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {

struct Dictionary::Impl {
  nuspell::Dictionary dictionary;
};

Dictionary::Dictionary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dictionary::~Dictionary() = default;

std::expected<SharedDictionary, std::string> Dictionary::parse(std::string_view aff,
                                                               std::string_view dic) {
  // Streams over the texts themselves: the Polish word list alone is 5 MB.
  std::ispanstream aff_in(std::span<const char>(aff.data(), aff.size()));
  std::ispanstream dic_in(std::span<const char>(dic.data(), dic.size()));
  auto impl = std::make_unique<Impl>();
  try {
    impl->dictionary.load_aff_dic(aff_in, dic_in);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return SharedDictionary(new Dictionary(std::move(impl)));
}

bool Dictionary::accepts(std::string_view word) const {
  return impl_->dictionary.spell(word);
}

std::vector<std::string> Dictionary::suggest(std::string_view word, std::size_t limit) const {
  searches_.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> out;
  impl_->dictionary.suggest(word, out);
  if (out.size() > limit) out.resize(limit);
  return out;
}

DictionarySources builtin_dictionary_sources() {
  DictionarySources sources;
  for (const EmbeddedDictionary& d : embedded_dictionaries()) {
    sources.emplace(d.code, DictionarySource{std::make_shared<const std::string>(d.aff),
                                             std::make_shared<const std::string>(d.dic)});
  }
  return sources;
}

SpellCheckers::SpellCheckers(DictionarySources sources, LoadedDictionaries loaded,
                             GrammarOptions grammar)
    : sources_(std::move(sources)),
      loaded_(std::move(loaded)),
      grammar_options_(std::move(grammar)) {}

std::optional<DictionarySource> SpellCheckers::source(std::string_view code) const {
  std::shared_lock lock(sources_mutex_);
  auto it = sources_.find(code);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

SharedDictionary SpellCheckers::loaded(std::string_view code) const {
  std::shared_lock lock(loaded_mutex_);
  auto it = loaded_.find(code);
  return it == loaded_.end() ? nullptr : it->second;
}

void SpellCheckers::insert_loaded(std::string_view code, SharedDictionary dictionary) {
  std::unique_lock lock(loaded_mutex_);
  loaded_.try_emplace(std::string(code), std::move(dictionary));
}

bool SpellCheckers::add_source(std::string_view code, DictionarySource source) {
  std::unique_lock lock(sources_mutex_);
  return sources_.try_emplace(std::string(code), std::move(source)).second;
}

DictionarySources SpellCheckers::sources() const {
  std::shared_lock lock(sources_mutex_);
  return sources_;
}

LoadedDictionaries SpellCheckers::loaded_dictionaries() const {
  std::shared_lock lock(loaded_mutex_);
  return loaded_;
}

const GrammarLink& SpellCheckers::grammar() {
  std::call_once(grammar_once_,
                 [this] { grammar_ = std::make_unique<GrammarLink>(grammar_options_); });
  return *grammar_;
}

std::expected<std::shared_ptr<SpellCheckers>, std::string> build_en_us_dictionary(
    GrammarOptions grammar) {
  DictionarySources sources = builtin_dictionary_sources();
  const EmbeddedDictionary& en = embedded_dictionaries()[0];
  auto parsed = Dictionary::parse(en.aff, en.dic);
  if (!parsed) return std::unexpected("failed to build en_US dictionary: " + parsed.error());
  LoadedDictionaries loaded;
  loaded.emplace("en_US", std::move(*parsed));
  return std::make_shared<SpellCheckers>(std::move(sources), std::move(loaded), std::move(grammar));
}

namespace {

// The whole file, when it can be read and is UTF-8 (a folder named like a
// dictionary fails the read).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void register_resource_dictionaries(SpellCheckers& state, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::string stem = path.stem().native();
    if (path.extension().native() != ".aff" || !is_valid_utf8(stem)) continue;
    // Embedded dictionaries, and pairs met earlier in the scan, win silently.
    if (state.source(stem)) continue;
    auto aff = read_utf8_file(path);
    auto dic =
        aff ? read_utf8_file(std::filesystem::path(path).replace_extension("dic")) : std::nullopt;
    if (!aff || !dic) {
      log::event(log::Level::Warn, kSpellLogTarget, "spellcheck: missing .dic for bundled .aff",
                 {{"lang", stem}});
      continue;
    }
    log::event(log::Level::Info, kSpellLogTarget, "spellcheck: registered bundled dictionary",
               {{"lang", stem}});
    state.add_source(stem, {std::make_shared<const std::string>(std::move(*aff)),
                            std::make_shared<const std::string>(std::move(*dic))});
  }
}

void build_spell_checkers(const std::optional<std::filesystem::path>& dict_dir,
                          const std::function<void(std::shared_ptr<SpellCheckers>)>& manage,
                          GrammarOptions grammar) {
  auto state = build_en_us_dictionary(std::move(grammar));
  if (!state) {
    log::event(log::Level::Error, "tavrin_lib", "spellcheck: failed to build checkers",
               {{"error", state.error()}});
    return;
  }
  if (dict_dir) register_resource_dictionaries(**state, *dict_dir);
  manage(std::move(*state));
  log::event(log::Level::Info, "tavrin_lib", "spellcheck: checkers ready");
}

}  // namespace tavrin::spell
