#include "daemon/search/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "base/text.h"

namespace zorvel::search {
namespace {

// Applies an ICU UTF-8 case operation; on an ICU failure (which only a
// text beyond ICU's int32 length limit causes) the text comes back as is.
template <typename Op>
std::string mapCase(std::string_view s, Op op) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  op(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

}  // namespace

std::string LowerCase(std::string_view s) {
  return mapCase(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, status);
  });
}

std::string FoldCase(std::string_view s) {
  return mapCase(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, in, sink, nullptr, status);
  });
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

bool IsUnicodeSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = base::DecodeUtf8(s, begin, &cp);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: skip continuation
    // bytes, at most three, so an invalid tail is judged byte by byte.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t n = base::DecodeUtf8(s, start, &cp);
    if (start + n != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace zorvel::search
