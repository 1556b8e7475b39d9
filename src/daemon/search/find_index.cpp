#include "daemon/search/find_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

namespace zorvel::search {
namespace {

// BM25F parameters, chosen on the development tasks of the public tool
// catalogue in bench/data (see bench/search_quality_bench.cpp).
constexpr double kK1 = 2.0;
constexpr double kB = 0.75;
constexpr std::array<double, FindIndex::kFields> kWeight = {3.0, 1.0, 1.0, 0.3};
// A related word counts this much of a word the query holds.
constexpr double kRelatedWeight = 0.7;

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

std::string stem(const std::string& w) {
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

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

void addWord(std::string word, std::vector<std::string>* out) {
  if (word.empty() || stopWords().contains(word)) return;
  out->push_back(stem(word));
}

// Words that often name the same need; both sides are stemmed before use.
const std::map<std::string, std::vector<std::string>>& relatedWords() {
  static const auto table = [] {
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
      auto& list = out[stem(word)];
      for (auto& r : FindTokens(related)) list.push_back(std::move(r));
    }
    return out;
  }();
  return table;
}

}  // namespace

std::vector<std::string> FindTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isWordChar(c)) {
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
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // One token per non-ASCII character: words of scripts without spaces
      // still match character by character.
      std::size_t len = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
      len = std::min(len, text.size() - i);
      out.emplace_back(text.substr(i, len));
      i += len - 1;
    }
  }
  addWord(std::move(word), &out);
  return out;
}

FindIndex::FindIndex(const std::vector<FindDoc>& docs) : count_(docs.size()) {
  lengths_.resize(docs.size());
  std::array<double, kFields> total{};
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::array<std::string_view, kFields> text = {docs[d].Name, docs[d].Server,
                                                        docs[d].Description, docs[d].SchemaText};
    std::map<std::string, std::array<uint16_t, kFields>> tf;
    for (int f = 0; f < kFields; ++f) {
      const auto words = FindTokens(text[static_cast<std::size_t>(f)]);
      lengths_[d][static_cast<std::size_t>(f)] = static_cast<uint32_t>(words.size());
      total[static_cast<std::size_t>(f)] += static_cast<double>(words.size());
      for (const auto& w : words) {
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
  for (const auto& w : FindTokens(query)) terms[w] = 1.0;
  const auto& related = relatedWords();
  for (const auto& w : FindTokens(query)) {
    auto it = related.find(w);
    if (it == related.end()) continue;
    for (const auto& r : it->second) {
      double& weight = terms[r];
      weight = std::max(weight, kRelatedWeight);
    }
  }

  std::vector<double> score(count_, 0.0);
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
      score[p.Doc] += qweight * idf * tf / (kK1 + tf);
    }
  }

  std::vector<FindHit> hits;
  for (std::size_t d = 0; d < count_; ++d) {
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
