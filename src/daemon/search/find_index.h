// The tool finder's full-text index: BM25F over four fields of each tool
// (its name split at "_", "-", "." and camelCase; its server's name; its
// description; its input schema's property names and descriptions), with
// English stop words dropped, Snowball's English stemmer, CJK text as
// characters and pairs of characters, a query widened by a small table of
// related words and by WordNet's synonyms and broader words, and a share
// of the best match among a tool's server's tools added to its own. It
// needs no language model and no graph build: it is built from the tool
// catalogue as it is.
//
// Thread-safety: an index is immutable once built; Search may run on any
// number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvel::search {

struct FindDoc {
  std::string Server;
  std::string Name;
  std::string Description;
  std::string SchemaText;  // property names and their descriptions, space-separated
};

struct FindHit {
  std::size_t Doc = 0;  // position in the documents given to Build
  double Score = 0;
};

class WordNet;

// Which of the finder's language aids are on; all are by default. The
// benchmark turns them off one at a time to show what each adds.
struct FindOptions {
  bool Snowball = true;    // Snowball's stemmer; off, a few suffix rules
  bool CjkBigrams = true;  // CJK runs as pairs of characters too
  bool Related = true;     // the built-in table of related words
  bool WordNet = true;     // WordNet's synonyms and broader words
  bool SameServer = true;  // a matching tool gains from its server's best match
  // The database WordNet widening reads; null means WordNet::Default().
  const search::WordNet* Words = nullptr;
};

// The words a text is indexed and searched by: lower-case ASCII words
// (camelCase split), stop words dropped, suffixes stemmed; each other
// non-ASCII character on its own, and CJK runs also as overlapping pairs.
std::vector<std::string> FindTokens(std::string_view text, const FindOptions& options = {});

class FindIndex {
 public:
  enum Field { kName, kServer, kDescription, kSchema, kFields };

  explicit FindIndex(const std::vector<FindDoc>& docs, FindOptions options = {});

  // The best k documents for the query, best first; ties in document
  // order. Documents matching no query word are left out.
  std::vector<FindHit> Search(std::string_view query, std::size_t k) const;
  std::size_t Size() const { return count_; }

 private:
  struct Posting {
    uint32_t Doc;
    std::array<uint16_t, kFields> TF;
  };
  // Constant after construction.
  FindOptions options_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  std::vector<std::array<uint32_t, kFields>> lengths_;
  std::vector<uint32_t> serverOf_;  // each document's server, numbered
  std::size_t serverCount_ = 0;
  std::array<double, kFields> avgLength_{};
};

}  // namespace zorvel::search
