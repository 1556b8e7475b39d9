// The tool finder's full-text index: BM25F over four fields of each tool
// (its name split at "_", "-", "." and camelCase; its server's name; its
// description; its input schema's property names and descriptions), with
// English stop words dropped, a light suffix stemmer and a small table of
// related words that widens the query. It needs no language model and no
// graph build: it is built from the tool catalogue as it is.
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

// The words a text is indexed and searched by: lower-case ASCII words
// (camelCase split), each non-ASCII character on its own, stop words
// dropped, suffixes stemmed.
std::vector<std::string> FindTokens(std::string_view text);

class FindIndex {
 public:
  enum Field { kName, kServer, kDescription, kSchema, kFields };

  explicit FindIndex(const std::vector<FindDoc>& docs);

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
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  std::vector<std::array<uint32_t, kFields>> lengths_;
  std::array<double, kFields> avgLength_{};
};

}  // namespace zorvel::search
