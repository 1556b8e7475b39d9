/*
 * Turns tool records into weighted postings under lower-cased keys, and answers queries by summing
 * those weights per document number. IndexTools settles repeated names and tokenizes before it
 * locks, then removes the postings of replaced records, stores the packed records and appends the
 * new postings. Search runs the query through the same tokenizer as Content, so both sides agree
 * on keys, and ranks the sums under a shared lock. A document number is the record's position in
 * tools_, which postings, numbers_ and the score array all rely on, so a record is overwritten in
 * place and never moved to another position.
 */
#include "daemon/search/local_index.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "daemon/search/unicode_text.h"

namespace zorvel::search {
namespace {

// Works on single bytes. The separators are all ASCII, so no byte of a multi-byte UTF-8 character
// can match and a split never cuts a character in two.
bool isSeparator(char c) {
  switch (c) {
    case ' ':
    case '_':
    case '-':
    case '.':
    case ',':
    case '(':
    case ')':
    case '/':
    case '\\':
      return true;
    default:
      return false;
  }
}

// A matched document while sorting.
struct scoredDoc {
  uint32_t doc;
  // Points into the packed text in tools_, so it is valid only while mu_ is held.
  std::string_view fullName;
  float score = 0;
};

// Highest score first; equal scores by full name so every run (and every
// test and benchmark) sees the same order.
bool betterDoc(const scoredDoc& a, const scoredDoc& b) {
  // The posting weights are multiples of one half, so ordinary sums are exact in float and equal
  // scores compare equal whatever order they were added in.
  if (a.score != b.score) return a.score > b.score;
  return a.fullName < b.fullName;
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    out += tags[i];
  }
  return out;
}

// Packed's constructor compares against this and Unpack rebuilds from it, so both must use the
// same rule or Content would come back changed.
std::string usualContent(const IndexTool& tool) { return tool.Name + " " + tool.Description; }


// One record's postings in the order they are appended: tokens of Content,
// then each tag, then the domain.
std::vector<std::pair<std::string, float>> postingsOf(const IndexTool& tool) {
  std::vector<std::pair<std::string, float>> out;
  for (auto& token : LocalIndex::tokenize(tool.Content))
    out.emplace_back(std::move(token), kTokenWeight);
  // Tags are lower-cased but not split or merged with the text's tokens: a word found in both gets
  // two postings, 1.0 + 2.0 = 3.0.
  for (const auto& tag : tool.Tags) out.emplace_back(LowerCase(tag), kTagWeight);
  if (!tool.Domain.empty()) out.emplace_back(LowerCase(tool.Domain), kDomainWeight);
  return out;
}

}  // namespace

// The limit counts bytes, not characters, and a query of exactly kMaxQueryBytes passes. Search
// does not apply it itself.
Status CheckQueryLength(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return Fail(Error("query too long"));
  return {};
}

SearchResult MakeSearchResult(const IndexTool& tool, float score) {
  SearchResult r;
  r.DocumentId = tool.FullName;
  r.Score = score;
  r.Content = tool.Description;
  r.Fields = {{"name", tool.Name},     {"description", tool.Description},
              {"server", tool.Server}, {"full_name", tool.FullName},
              {"domain", tool.Domain}, {"tags", joinTags(tool.Tags)}};
  return r;
}

LocalIndex::LocalIndex(std::shared_ptr<ToolGraph> graph, std::shared_ptr<LLMClient> llm)
    : graph_(std::move(graph)), llm_(std::move(llm)) {}

std::shared_ptr<LocalIndex> NewLocalIndex(std::shared_ptr<ToolGraph> graph,
                                          std::shared_ptr<LLMClient> llm) {
  return std::make_shared<LocalIndex>(std::move(graph), std::move(llm));
}

std::vector<std::string> LocalIndex::tokenize(std::string_view text) {
  const std::string lower = LowerCase(text);
  const std::string_view s(lower);
  std::vector<std::string> out;
  // Views into `lower`, which outlives the loop.
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSeparator(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSeparator(s[j])) ++j;
    const std::string_view field = TrimUnicodeSpace(s.substr(i, j - i));
    // The size is in bytes: "x" is dropped while the two-byte "é" stays. The empty field left
    // after trailing separators is dropped here too.
    if (field.size() > 1 && seen.insert(field).second) out.emplace_back(field);
    i = j;
  }
  return out;
}

void LocalIndex::IndexTools(const std::vector<IndexTool>& tools) {
  // A name given twice in one call ends as its last record, exactly as if
  // the records were indexed one after the other; only the last is kept.
  std::unordered_map<std::string_view, std::size_t> last;
  // For names A, B, A this leaves A at 2 and B at 1, so record 0 is skipped by both loops below.
  // The keys view the caller's strings, which outlive the call.
  for (std::size_t i = 0; i < tools.size(); ++i) last[tools[i].FullName] = i;

  // Tokenizing needs no lock.
  std::vector<std::vector<std::pair<std::string, float>>> postings(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (last[tools[i].FullName] == i) postings[i] = postingsOf(tools[i]);
  }

  std::size_t keyCount = 0;
  {
    // Held from the first removal to the last append, so a reader sees the old postings or the new
    // ones, never a record with half of each.
    std::unique_lock lock(mu_);
    // Drop the earlier postings of every replaced tool, one pass per key;
    // its keys are those of its record, tokenized again.
    std::unordered_set<uint32_t> replaced;
    std::unordered_set<std::string> affected;
    for (const auto& [name, index] : last) {
      auto it = numbers_.find(std::string(name));
      if (it == numbers_.end()) continue;
      replaced.insert(it->second);
      // Must run before the record is overwritten below: the old keys are not stored anywhere,
      // only derived again from the old record.
      for (auto& [key, weight] : postingsOf(givenLocked(it->second))) {
        affected.insert(std::move(key));
      }
    }
    for (const auto& key : affected) {
      auto it = invertedIndex_.find(key);
      if (it == invertedIndex_.end()) continue;
      std::erase_if(it->second, [&](const IndexEntry& e) { return replaced.count(e.Doc) != 0; });
      // Keys without postings are dropped, so the logged key count covers live keys only.
      if (it->second.empty()) invertedIndex_.erase(it);
    }

    // Records are large: room for the new ones and a quarter more, not a
    // doubling (still amortized when tools come one at a time).
    std::size_t fresh = 0;
    for (const auto& [name, index] : last) fresh += numbers_.count(std::string(name)) == 0;
    if (tools_.capacity() < tools_.size() + fresh) {
      // With 100 records and a full buffer, one new tool reserves max(101, 125) = 125, and 60 new
      // ones reserve 160.
      tools_.reserve(std::max(tools_.size() + fresh, tools_.size() + tools_.size() / 4));
    }
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const IndexTool& tool = tools[i];
      if (last[tool.FullName] != i) continue;
      // A new name gets the next free position, which is where emplace_back then puts it; a known
      // name keeps its number and the offered one is ignored.
      const auto [at, added] = numbers_.try_emplace(tool.FullName, static_cast<uint32_t>(tools_.size()));
      const uint32_t doc = at->second;
      if (added) {
        tools_.emplace_back(tool);
      } else {
        tools_[doc] = Packed(tool);
      }
      for (auto& [key, weight] : postings[i]) {
        invertedIndex_[std::move(key)].push_back(IndexEntry{doc, weight});
      }
    }
    keyCount = invertedIndex_.size();
  }
  base::Logf("Indexed {} tools, {} unique tokens", tools.size(), keyCount);
}

std::vector<SearchResult> LocalIndex::Search(std::string_view query, int topK) const {
  if (topK <= 0) return {};
  const std::vector<std::string> tokens = tokenize(query);
  if (tokens.empty()) return {};
  std::shared_lock lock(mu_);
  return searchLocked(tokens, topK);
}

std::vector<SearchResult> LocalIndex::searchLocked(const std::vector<std::string>& tokens,
                                                   int topK) const {
  if (topK <= 0) return {};
  // Sums per document number, in the order the postings come; touched
  // lists the documents matched, each once.
  std::vector<float> sums(tools_.size(), 0.0F);
  std::vector<uint32_t> touched;
  for (const auto& token : tokens) {
    auto it = invertedIndex_.find(token);
    if (it == invertedIndex_.end()) continue;
    for (const IndexEntry& e : it->second) {
      // A zero sum marks a document not seen yet. This relies on every weight being positive; a
      // zero weight could list a document twice.
      if (sums[e.Doc] == 0.0F) touched.push_back(e.Doc);
      sums[e.Doc] += e.Score;
    }
  }
  std::vector<scoredDoc> docs;
  docs.reserve(touched.size());
  for (uint32_t doc : touched) {
    docs.push_back(scoredDoc{doc, tools_[doc].Get(Packed::kFullName), sums[doc]});
  }
  // The cast needs the check at the top: a negative topK would turn into a huge unsigned count.
  const std::size_t k = std::min(docs.size(), static_cast<std::size_t>(topK));
  std::partial_sort(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(k), docs.end(),
                    betterDoc);
  std::vector<SearchResult> out;
  out.reserve(k);
  // Only the k winners are unpacked, as each Unpack allocates new strings.
  for (std::size_t i = 0; i < k; ++i) out.push_back(MakeSearchResult(tools_[docs[i].doc].Unpack(), docs[i].score));
  return out;
}

LocalIndex::Packed::Packed(const IndexTool& tool) {
  // The usual Content, name and description, is not kept twice.
  UsualContent = tool.Content == usualContent(tool);
  const std::string_view content = UsualContent ? std::string_view() : std::string_view(tool.Content);
  // The order must match enum Field, because Get finds a field by its position alone.
  const std::string_view fields[kFields] = {tool.FullName, tool.Server, tool.Name,
                                            tool.Description, tool.Domain, content};
  std::size_t size = 0;
  for (auto f : fields) size += f.size();
  for (const auto& tag : tool.Tags) size += 4 + tag.size();
  Text.reserve(size);
  for (int f = 0; f < kFields; ++f) {
    Text += fields[f];
    // For "fs.a", "fs", "a" the ends are 4, 6, 7, so Server is the bytes from 4 up to 6.
    Ends[static_cast<std::size_t>(f)] = static_cast<uint32_t>(Text.size());
  }
  for (const auto& tag : tool.Tags) {
    const auto n = static_cast<uint32_t>(tag.size());
    // A stored length rather than a terminator lets a tag be empty or hold a NUL byte.
    Text.append(reinterpret_cast<const char*>(&n), sizeof n);
    Text += tag;
  }
}

std::string_view LocalIndex::Packed::Get(Field f) const {
  const uint32_t begin = f == 0 ? 0 : Ends[static_cast<std::size_t>(f) - 1];
  return std::string_view(Text).substr(begin, Ends[static_cast<std::size_t>(f)] - begin);
}

IndexTool LocalIndex::Packed::Unpack() const {
  IndexTool out;
  out.FullName = Get(kFullName);
  out.Server = Get(kServer);
  out.Name = Get(kName);
  out.Description = Get(kDescription);
  out.Domain = Get(kDomain);
  // Needs Name and Description filled in above.
  out.Content = UsualContent ? usualContent(out) : std::string(Get(kContent));
  // Tags start where the last field ends. A tag "io" takes 4 bytes of length and 2 of text, moving
  // at by 6; memcpy is used as the length may be unaligned.
  for (std::size_t at = Ends[kFields - 1]; at + sizeof(uint32_t) <= Text.size();) {
    uint32_t n = 0;
    std::memcpy(&n, Text.data() + at, sizeof n);
    at += sizeof n;
    out.Tags.emplace_back(Text, at, n);
    at += n;
  }
  return out;
}

IndexTool LocalIndex::givenLocked(uint32_t doc) const { return tools_[doc].Unpack(); }

std::size_t LocalIndex::Count() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::optional<IndexTool> LocalIndex::GetTool(const std::string& fullName) const {
  std::shared_lock lock(mu_);
  auto it = numbers_.find(fullName);
  if (it == numbers_.end()) return std::nullopt;
  return givenLocked(it->second);
}

}  // namespace zorvel::search
