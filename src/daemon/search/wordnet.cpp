/*
 * Finds synonyms and broader words by reading WordNet's text files in place. Lookup takes a word
 * through each part of speech: baseForms reduces it to forms the index holds, the index line gives
 * the byte offsets of its senses, and readSynset parses the data line at each offset and then the
 * lines its hypernym pointers name. A synset's words are views into the mapped files, copied only
 * when added to a result. A short line or an unreadable number cuts that entry short, so damaged
 * files give fewer words, not an error.
 */
#include "daemon/search/wordnet.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace zorvel::search {
namespace {

// Indexed by Part, so the order must match that enum and the numbers partOf returns.
constexpr const char* kPartNames[] = {"noun", "verb", "adj", "adv"};

// Splits a line at single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto sp = line.find(' ');
    // sp is 0 at a leading or doubled space, which adds no empty field: "  a b" gives "a" and "b".
    if (sp != 0) out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// The line of a sorted file whose first field is key; empty when none.
// Lines that begin with a space (the licence at the top of the index
// files) sort first.
std::string_view findLine(std::string_view file, std::string_view key) {
  // Binary search over byte positions, with mid widened to the line around it. lo and hi stay on
  // line starts or at the file's end, so each step drops at least one whole line and the loop
  // ends. The file must be sorted in plain byte order, the order string_view compares in.
  std::size_t lo = 0, hi = file.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Searching back from mid - 1 makes a newline at mid count as the end of its own line, not as
    // the start of the next; mid 0 is split off because mid - 1 would wrap around.
    const std::size_t nl = mid == 0 ? std::string_view::npos : file.rfind('\n', mid - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = file.substr(start, end - start);
    const std::string_view first = line.substr(0, line.find(' '));
    if (line.starts_with(' ') || first < key) {
      lo = end + 1;
    } else if (first > key) {
      hi = start;
    } else {
      return line;
    }
  }
  return {};
}

template <typename T>
bool parseNumber(std::string_view text, T* out, int base = 10) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // The whole text must be a number: "12x" fails, although *out already holds 12 by then.
  return ec == std::errc() && p == text.data() + text.size();
}

// The part of speech a pointer's letter names.
int partOf(std::string_view letter) {
  if (letter == "n") return 0;
  if (letter == "v") return 1;
  if (letter == "a" || letter == "s") return 2;
  if (letter == "r") return 3;
  return -1;
}

struct Synset {
  std::vector<std::string_view> Words;
  std::vector<std::pair<int, std::size_t>> Broader;  // part, offset
};

// The entry at offset of a data file; empty when the offset names none.
Synset readSynset(std::string_view data, std::size_t offset) {
  Synset out;
  if (offset >= data.size()) return out;
  std::size_t end = data.find('\n', offset);
  if (end == std::string_view::npos) end = data.size();
  std::string_view line = data.substr(offset, end - offset);
  line = line.substr(0, line.find(" | "));  // the gloss
  const auto f = fields(line);
  // offset, file number, type, word count (hex), then the words.
  std::size_t words = 0;
  // The count is hexadecimal: "0a" means ten words.
  if (f.size() < 4 || !parseNumber(f[3], &words, 16)) return out;
  std::size_t at = 4;
  // Each word is followed by a lexical id, hence steps of two. The bound on at stops a count
  // larger than the line from reading past its fields.
  for (std::size_t w = 0; w < words && at + 1 < f.size(); ++w, at += 2) {
    out.Words.push_back(f[at].substr(0, f[at].find('(')));  // "(a)" marks an adjective's place
  }
  std::size_t pointers = 0;
  // Without a readable pointer count, the words found so far are still returned.
  if (at >= f.size() || !parseNumber(f[at], &pointers)) return out;
  ++at;
  // A pointer takes four fields: symbol, offset, part of speech, source and target. "@ 00001740 n
  // 0000" adds part 0, offset 1740.
  for (std::size_t p = 0; p < pointers && at + 3 < f.size(); ++p, at += 4) {
    if (f[at] != "@" && f[at] != "@i") continue;  // hypernym, instance hypernym
    std::size_t target = 0;
    const int part = partOf(f[at + 2]);
    if (part >= 0 && parseNumber(f[at + 1], &target)) out.Broader.emplace_back(part, target);
  }
  return out;
}

// Lowers ASCII letters only, and compares with self before and after doing so, which also drops a
// capitalised form of the word looked up. self is compared as given, so this relies on a
// lower-case query.
void addUnique(std::string_view word, std::string_view self, std::vector<std::string>* out) {
  if (word.empty() || word == self) return;
  std::string w;
  for (char c : word) w += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (w != self && std::find(out->begin(), out->end(), w) == out->end()) out->push_back(w);
}

}  // namespace

std::unique_ptr<const WordNet> WordNet::Open(const std::string& dir) {
  std::unique_ptr<WordNet> out(new WordNet());
  for (int p = 0; p < kParts; ++p) {
    auto index = platform::MappedFile::Open(dir + "/index." + kPartNames[p]);
    auto data = platform::MappedFile::Open(dir + "/data." + kPartNames[p]);
    // One index or data file that does not open gives up the whole database, so a lookup can count
    // on all four parts.
    if (!index || !data) return nullptr;
    out->files_[static_cast<std::size_t>(p)].Index = std::move(*index);
    out->files_[static_cast<std::size_t>(p)].Data = std::move(*data);
    // Irregular forms are optional.
    if (auto exc = platform::MappedFile::Open(dir + "/" + kPartNames[p] + ".exc")) {
      out->files_[static_cast<std::size_t>(p)].Exceptions = std::move(*exc);
    }
  }
  return out;
}

const WordNet* WordNet::Default() {
  // Initialised once, even when several threads call first together. A failed open is kept too, so
  // files installed later are not seen until the process restarts.
  static const std::unique_ptr<const WordNet> db = Open(kDefaultDir);
  return db.get();
}

// Candidates are the word, its irregular forms and one form per matching suffix rule; being in the
// index decides which are kept. "ponies" gives "ponie" by the "s" rule and "pony" by the "ies"
// rule. Adverbs have no rules.
std::vector<std::string> WordNet::baseForms(Part part, std::string_view word) const {
  struct Rule {
    std::string_view suffix, ending;
  };
  static constexpr Rule kNounRules[] = {{"s", ""},   {"ses", "s"},  {"xes", "x"},  {"zes", "z"},
                                        {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}};
  static constexpr Rule kVerbRules[] = {{"s", ""},  {"ies", "y"}, {"es", "e"},  {"es", ""},
                                        {"ed", "e"}, {"ed", ""},  {"ing", "e"}, {"ing", ""}};
  static constexpr Rule kAdjRules[] = {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}};
  const Files& files = files_[part];
  std::vector<std::string> candidates{std::string(word)};
  const std::string_view exc = findLine(files.Exceptions.Text(), word);
  const auto excFields = fields(exc);
  for (std::size_t i = 1; i < excFields.size(); ++i) candidates.emplace_back(excFields[i]);
  std::span<const Rule> rules;
  if (part == kNoun) rules = kNounRules;
  if (part == kVerb) rules = kVerbRules;
  if (part == kAdj) rules = kAdjRules;
  for (const Rule& r : rules) {
    // At least two bytes must stay in front of the suffix: "cats" becomes "cat", but "as" is not
    // cut.
    if (word.size() > r.suffix.size() + 1 && word.ends_with(r.suffix)) {
      candidates.push_back(std::string(word.substr(0, word.size() - r.suffix.size())) +
                           std::string(r.ending));
    }
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (!findLine(files.Index.Text(), c).empty()) out.push_back(std::move(c));
    if (out.size() == 1 && out[0] == word) break;  // the word is a base form itself
  }
  return out;
}

WordNet::Related WordNet::Lookup(std::string_view word, int senses) const {
  Related out;
  if (word.empty() || word.size() > 64 || senses <= 0) return out;
  for (int p = 0; p < kParts; ++p) {
    const auto part = static_cast<Part>(p);
    for (const std::string& base : baseForms(part, word)) {
      addUnique(base, word, &out.Synonyms);
      const auto f = fields(findLine(files_[part].Index.Text(), base));
      // lemma, part, sense count, pointer count, the pointers' symbols,
      // sense count again, tagged sense count, then the senses' offsets,
      // most common first.
      std::size_t senseCount = 0, pointerCount = 0;
      if (f.size() < 4 || !parseNumber(f[2], &senseCount) || !parseNumber(f[3], &pointerCount)) {
        continue;
      }
      // With two pointer symbols, fields 0 to 5 hold the head and the symbols, 6 and 7 the two
      // counts, and the offsets start at 4 + 2 + 2 = 8.
      const std::size_t first = 4 + pointerCount + 2;
      for (std::size_t s = 0; s < senseCount && s < static_cast<std::size_t>(senses) &&
                              first + s < f.size();
           ++s) {
        std::size_t offset = 0;
        if (!parseNumber(f[first + s], &offset)) continue;
        const Synset synset = readSynset(files_[part].Data.Text(), offset);
        for (auto w : synset.Words) addUnique(w, word, &out.Synonyms);
        // Goes one level up only; the broader synset's own pointers are not followed. bpart picks
        // the data file, since an offset has meaning only within the file of its part.
        for (const auto& [bpart, boffset] : synset.Broader) {
          const Synset broader =
              readSynset(files_[static_cast<std::size_t>(bpart)].Data.Text(), boffset);
          for (auto w : broader.Words) addUnique(w, word, &out.Broader);
        }
      }
    }
  }
  return out;
}

}  // namespace zorvel::search
