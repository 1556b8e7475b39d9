// Related words from the WordNet lexical database (Debian's wordnet-base,
// under /usr/share/wordnet): the other words of a word's most common senses
// (synonyms) and of the senses just above them (broader words), so the tool
// finder can match a task worded differently from a tool's description.
// The database's files are mapped, not loaded: a lookup binary-searches
// the sorted index files and reads the few entries they point to, so only
// the pages it touches become resident.
//
// Thread-safety: immutable once opened; Lookup may run on any number of
// threads.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapped_file.h"

namespace zorvel::search {

class WordNet {
 public:
  static constexpr const char* kDefaultDir = "/usr/share/wordnet";

  // The database in dir; nullptr when its files are missing or unreadable
  // (the finder then widens nothing).
  static std::unique_ptr<const WordNet> Open(const std::string& dir);
  // The database in kDefaultDir, opened on first use and kept; nullptr
  // when it is not installed.
  static const WordNet* Default();

  struct Related {
    std::vector<std::string> Synonyms;  // lower case, "_" between the words of a phrase
    std::vector<std::string> Broader;
  };
  // The related words of word's first senses of each part of speech
  // (nouns, verbs, adjectives, adverbs), an inflected form looked up by
  // its base form ("papers" as "paper"). Neither list holds word itself.
  Related Lookup(std::string_view word, int senses) const;

 private:
  enum Part { kNoun, kVerb, kAdj, kAdv, kParts };
  struct Files {
    platform::MappedFile Index;
    platform::MappedFile Data;
    platform::MappedFile Exceptions;  // irregular forms: "geese goose"
  };
  WordNet() = default;
  // The base forms of word that part's index holds.
  std::vector<std::string> baseForms(Part part, std::string_view word) const;

  // Constant after Open.
  std::array<Files, kParts> files_;
};

}  // namespace zorvel::search
