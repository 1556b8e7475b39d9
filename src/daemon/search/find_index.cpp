#include "daemon/search/find_index.h"

#include <libstemmer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "daemon/search/wordnet.h"

namespace zorvel::search {
namespace {

// BM25F parameters, chosen on the development tasks of the public tool
// catalogue in bench/data (see bench/search_quality_bench.cpp).
constexpr double kK1 = 2.0;
constexpr double kB = 0.75;
constexpr std::array<double, FindIndex::kFields> kWeight = {3.0, 1.0, 1.0, 0.3};
// A related word counts this much of a word the query holds; WordNet's
// synonyms and broader words less, as they also carry the word's other
// senses.
constexpr double kRelatedWeight = 0.7;
constexpr double kSynonymWeight = 0.4;
constexpr double kBroaderWeight = 0.2;
// How many of a word's most common senses WordNet widening follows.
constexpr int kSenses = 2;
// The share of the best score among a tool's server's tools that a
// matching tool gains: a task that needs one tool of a server often needs
// its siblings (geocoding beside routing, a browser's click beside its
// navigate).
constexpr double kSameServerShare = 0.4;

const std::unordered_set<std::string_view>& stopWords() {
  static const std::unordered_set<std::string_view> words = {
      "a",      "an",    "the",   "to",    "of",    "and",  "or",    "in",     "on",    "for",
      "with",   "by",    "from",  "at",    "as",    "is",   "are",   "be",     "it",    "its",
      "this",   "that",  "these", "those", "into",  "over", "about", "your",   "you",   "we",
      "our",    "their", "i",     "me",    "my",    "can",  "will",  "should", "would", "could",
      "please", "then",  "than",  "so",    "do",    "does", "did",   "make",   "get",   "use",
      "using",  "via",   "all",   "any",   "each",  "some", "more",  "most",   "other", "such",
      "only",   "own",   "same",  "just",  "also",  "very", "not",   "no",     "how",   "what",
      "which",  "who",   "whom",  "when",  "where", "why",  "up",    "out",    "if",    "after",
      "before", "while", "need",  "needs", "want"};
  return words;
}

std::string lightStem(const std::string& w) {
  struct Rule {
    std::string_view suffix, replacement;
  };
  static constexpr Rule kRules[] = {{"ies", "y"}, {"sses", "ss"}, {"ing", ""},
                                    {"ed", ""},   {"es", ""},     {"s", ""}};
  for (const auto& r : kRules) {
    if (w.size() >= r.suffix.size() + 3 && w.ends_with(r.suffix)) {
      if (r.suffix == "s" && w.ends_with("ss")) return w;
      std::string out(w, 0, w.size() - r.suffix.size());
      out.append(r.replacement.data(), r.replacement.size());
      return out;
    }
  }
  return w;
}

// Snowball's English stemmer. A stemmer is not thread-safe, so each thread
// keeps its own.
std::string snowballStem(const std::string& w) {
  struct Free {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
  };
  thread_local const std::unique_ptr<sb_stemmer, Free> stemmer(sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) return lightStem(w);
  const sb_symbol* out = sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(w.data()),
                                         static_cast<int>(w.size()));
  if (!out) return w;  // out of memory: the word as it is
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
}

std::string stem(const std::string& w, const FindOptions& options) {
  return options.Snowball ? snowballStem(w) : lightStem(w);
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

void addWord(std::string word, std::vector<std::string>* out) {
  if (word.empty() || stopWords().contains(word)) return;
  out->push_back(std::move(word));
}

// The code point of the UTF-8 sequence at text[i] and its length; a
// broken sequence reads as its first byte.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  if (len == 1 || i + len > text.size()) return {b, 1};
  char32_t cp = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, len};
}

// Scripts written without spaces between words: kana, CJK ideographs,
// Hangul.
bool isCjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) ||
         (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7af) ||
         (c >= 0xf900 && c <= 0xfaff) || (c >= 0x20000 && c <= 0x2fa1f);
}

// The words of a text before stemming: lower-case ASCII words (camelCase
// split), stop words dropped, and each other non-ASCII character on its
// own, with a CJK run's overlapping pairs after its characters when
// bigrams are on.
std::vector<std::string> words(std::string_view text, bool bigrams) {
  std::vector<std::string> out;
  std::string word;
  std::vector<std::string_view> run;  // the CJK run being read
  const auto endRun = [&] {
    if (bigrams) {
      for (std::size_t k = 0; k + 1 < run.size(); ++k) {
        out.emplace_back(std::string(run[k]) + std::string(run[k + 1]));
      }
    }
    run.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isWordChar(c)) {
      endRun();
      // camelCase and HTTPServer split into their words.
      if (!word.empty() && isUpper(c)) {
        const char prev = text[i - 1];
        const bool nextLower = i + 1 < text.size() && isLower(text[i + 1]);
        if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower)) {
          addWord(std::move(word), &out);
          word.clear();
        }
      }
      word += isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    addWord(std::move(word), &out);
    word.clear();
    if (static_cast<unsigned char>(c) < 0x80) {
      endRun();
      continue;
    }
    const auto [cp, len] = decode(text, i);
    const std::string_view ch = text.substr(i, len);
    out.emplace_back(ch);
    if (isCjk(cp)) {
      run.push_back(ch);
    } else {
      endRun();
    }
    i += len - 1;
  }
  addWord(std::move(word), &out);
  endRun();
  return out;
}

// Only ASCII words are stemmed.
bool isAsciiWord(const std::string& w) {
  return !w.empty() && static_cast<unsigned char>(w[0]) < 0x80;
}

// Words that often name the same need; both sides are stemmed before use
// (with the stemmer in use: one table for each).
const std::map<std::string, std::vector<std::string>>& relatedWords(const FindOptions& options) {
  const auto build = [](const FindOptions& o) {
    const std::pair<const char*, const char*> rows[] = {
        {"save", "write store export file"},
        {"store", "save write"},
        {"export", "save write"},
        {"report", "document write markdown file"},
        {"markdown", "md file write document"},
        {"md", "markdown file"},
        {"document", "doc file word"},
        {"news", "headline article trending"},
        {"headline", "news"},
        {"latest", "recent new current trending"},
        {"recent", "latest new current"},
        {"today", "current date now"},
        {"tomorrow", "date"},
        {"now", "current time"},
        {"current", "latest now"},
        {"find", "search lookup query"},
        {"search", "find query lookup"},
        {"look", "search find"},
        {"web", "page site url browser navigate"},
        {"website", "page site url browser navigate"},
        {"page", "web browser navigate html"},
        {"url", "web page fetch navigate"},
        {"browse", "browser navigate page"},
        {"price", "cost quote value"},
        {"cost", "price"},
        {"route", "direction path navigate"},
        {"direction", "route"},
        {"place", "location address poi"},
        {"location", "place address geocode coordinate"},
        {"address", "location geocode"},
        {"nearby", "near around"},
        {"near", "nearby"},
        {"date", "time calendar day"},
        {"time", "date clock"},
        {"read", "open view load get"},
        {"open", "read"},
        {"view", "read show get"},
        {"image", "picture photo png"},
        {"picture", "image photo"},
        {"photo", "image picture"},
        {"paper", "article arxiv research publication"},
        {"research", "paper search"},
        {"weather", "forecast temperature"},
        {"stock", "ticker market share"},
        {"repository", "repo git"},
        {"repo", "repository git"},
        {"folder", "directory"},
        {"directory", "folder list"},
        {"calculate", "compute math"},
        {"estimate", "calculate"},
        {"train", "rail railway ticket station"},
        {"ticket", "train booking"},
        {"hotel", "lodging"},
        {"pdf", "document"},
        {"word", "docx document"},
        {"excel", "xlsx spreadsheet sheet"},
        {"xlsx", "excel spreadsheet"},
        {"ppt", "pptx presentation slide"},
        {"presentation", "slide ppt"},
    };
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [word, related] : rows) {
      auto& list = out[stem(word, o)];
      for (auto& r : FindTokens(related, o)) list.push_back(std::move(r));
    }
    return out;
  };
  FindOptions snowball, light;
  light.Snowball = false;
  static const auto withSnowball = build(snowball);
  static const auto withSuffixRules = build(light);
  return options.Snowball ? withSnowball : withSuffixRules;
}

using Widening = std::vector<std::pair<std::string, double>>;

// The terms WordNet widens a query word by, with their weights. A lookup
// reads a few dozen lines of the database (tens of microseconds), and
// agents' queries share most of their words, so results are kept; the
// store is emptied when it grows past a bound, so odd queries cannot
// grow it without end.
std::shared_ptr<const Widening> wordNetTerms(const std::string& word, const FindOptions& options) {
  constexpr std::size_t kKept = 20000;
  static std::mutex mu;
  static std::map<std::tuple<const WordNet*, bool, std::string>, std::shared_ptr<const Widening>>
      kept;  // guarded by mu
  const auto key = std::make_tuple(options.Words, options.Snowball, word);
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  auto out = std::make_shared<Widening>();
  const auto related = options.Words->Lookup(word, kSenses);
  for (const auto& [list, weight] : {std::pair{&related.Synonyms, kSynonymWeight},
                                     std::pair{&related.Broader, kBroaderWeight}}) {
    for (const auto& phrase : *list) {
      // A phrase ("current_time") widens by each of its words.
      for (auto& t : FindTokens(phrase, options)) out->emplace_back(std::move(t), weight);
    }
  }
  std::lock_guard lock(mu);
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(key, out);
  return out;
}

}  // namespace

std::vector<std::string> FindTokens(std::string_view text, const FindOptions& options) {
  auto out = words(text, options.CjkBigrams);
  for (auto& w : out) {
    if (isAsciiWord(w)) w = stem(w, options);
  }
  return out;
}

FindIndex::FindIndex(const std::vector<FindDoc>& docs, FindOptions options)
    : options_(options), count_(docs.size()) {
  if (options_.WordNet && !options_.Words) options_.Words = WordNet::Default();
  std::map<std::string, uint32_t> servers;
  for (const auto& doc : docs) {
    const auto id = static_cast<uint32_t>(servers.size());
    serverOf_.push_back(servers.emplace(doc.Server, id).first->second);
  }
  serverCount_ = servers.size();
  lengths_.resize(docs.size());
  std::array<double, kFields> total{};
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::array<std::string_view, kFields> text = {docs[d].Name, docs[d].Server,
                                                        docs[d].Description, docs[d].SchemaText};
    std::map<std::string, std::array<uint16_t, kFields>> tf;
    for (int f = 0; f < kFields; ++f) {
      // Stemming each word again costs less than looking it up in a table.
      const auto tokens = FindTokens(text[static_cast<std::size_t>(f)], options_);
      lengths_[d][static_cast<std::size_t>(f)] = static_cast<uint32_t>(tokens.size());
      total[static_cast<std::size_t>(f)] += static_cast<double>(tokens.size());
      for (const auto& w : tokens) {
        auto& n = tf[w][static_cast<std::size_t>(f)];
        if (n < UINT16_MAX) ++n;
      }
    }
    for (auto& [word, counts] : tf) {
      postings_[word].push_back({static_cast<uint32_t>(d), counts});
    }
  }
  for (std::size_t f = 0; f < kFields; ++f) {
    avgLength_[f] = docs.empty() ? 1 : std::max(total[f] / static_cast<double>(docs.size()), 1e-9);
  }
}

std::vector<FindHit> FindIndex::Search(std::string_view query, std::size_t k) const {
  // Query words with their weights: the query's own at 1, related ones less.
  std::map<std::string, double> terms;
  const auto queryWords = words(query, options_.CjkBigrams);
  const auto widen = [&](const std::string& word, double weight) {
    double& w = terms[word];
    w = std::max(w, weight);
  };
  for (const auto& w : queryWords) terms[isAsciiWord(w) ? stem(w, options_) : w] = 1.0;
  if (options_.Related) {
    const auto& related = relatedWords(options_);
    for (const auto& w : queryWords) {
      if (!isAsciiWord(w)) continue;
      auto it = related.find(stem(w, options_));
      if (it == related.end()) continue;
      for (const auto& r : it->second) widen(r, kRelatedWeight);
    }
  }
  if (options_.WordNet && options_.Words) {
    for (const auto& w : queryWords) {
      if (!isAsciiWord(w) || w.size() < 3) continue;
      const auto widening = wordNetTerms(w, options_);  // held: the loop reads it
      for (const auto& [t, weight] : *widening) widen(t, weight);
    }
  }

  std::vector<double> score(count_, 0.0);
  // The documents matched, each once: every term adds a positive score, so
  // a document is new while its score is 0. Only these are visited below.
  std::vector<uint32_t> touched;
  const double n = static_cast<double>(count_);
  for (const auto& [term, qweight] : terms) {
    auto it = postings_.find(term);
    if (it == postings_.end()) continue;
    const double df = static_cast<double>(it->second.size());
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    for (const Posting& p : it->second) {
      double tf = 0;
      for (std::size_t f = 0; f < kFields; ++f) {
        if (p.TF[f] == 0) continue;
        const double norm = 1 - kB + kB * lengths_[p.Doc][f] / avgLength_[f];
        tf += kWeight[f] * p.TF[f] / norm;
      }
      if (score[p.Doc] == 0) touched.push_back(p.Doc);
      score[p.Doc] += qweight * idf * tf / (kK1 + tf);
    }
  }

  if (options_.SameServer) {
    std::vector<double> best(serverCount_, 0.0);
    for (uint32_t d : touched) best[serverOf_[d]] = std::max(best[serverOf_[d]], score[d]);
    for (uint32_t d : touched) score[d] += kSameServerShare * best[serverOf_[d]];
  }
  std::vector<FindHit> hits;
  hits.reserve(touched.size());
  for (uint32_t d : touched) {
    if (score[d] > 0) hits.push_back({d, score[d]});
  }
  const auto better = [](const FindHit& a, const FindHit& b) {
    return a.Score != b.Score ? a.Score > b.Score : a.Doc < b.Doc;
  };
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                      better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace zorvel::search
