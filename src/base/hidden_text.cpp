#include "base/hidden_text.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"

namespace zorvel::base {
namespace {

enum Kind { kControl, kAnsi, kZeroWidth, kBidi, kTag, kComment, kKinds };

constexpr std::array<const char*, kKinds> kKindNames = {
    "control characters",     "ANSI escapes",   "zero-width characters",
    "bidirectional controls", "tag characters", "markup comments"};

bool isControl(char32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

// Characters that take no room on screen: zero-width spaces and joiners,
// word joiner and invisible operators, the byte-order mark, soft hyphen,
// Mongolian vowel separator, Hangul fillers, variation selectors.
bool isZeroWidth(char32_t cp) {
  return cp == 0x00AD || cp == 0x034F || cp == 0x180E || (cp >= 0x200B && cp <= 0x200D) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0x115F || cp == 0x1160 ||
         cp == 0x3164 || cp == 0xFFA0 || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool isBidi(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool isTag(char32_t cp) { return cp >= 0xE0000 && cp <= 0xE007F; }

// The kind of one character, or kKinds for ordinary text.
int kindOf(char32_t cp) {
  if (cp == 0x1B) return kAnsi;
  if (isControl(cp)) return kControl;
  if (isZeroWidth(cp)) return kZeroWidth;
  if (isBidi(cp)) return kBidi;
  if (isTag(cp)) return kTag;
  return kKinds;
}

bool invalidByte(std::string_view s, std::size_t i, char32_t cp, std::size_t n) {
  return cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

}  // namespace

std::vector<std::string> HiddenTextKinds(std::string_view s) {
  std::array<bool, kKinds> seen{};
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, &cp);
    if (const int k = kindOf(cp); k != kKinds) seen[static_cast<std::size_t>(k)] = true;
    i += n;
  }
  // A comment hides its text wherever markup is rendered (HTML, Markdown);
  // one left open hides the rest of the text.
  seen[kComment] = s.find("<!--") != std::string_view::npos;
  std::vector<std::string> out;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (seen[k]) out.emplace_back(kKindNames[k]);
  }
  return out;
}

namespace {

// Every text of v, each followed by a line feed, which no kind spans.
void collectTexts(const Json& v, std::string* out) {
  if (v.is_string()) {
    out->append(v.get_ref<const std::string&>());
    out->push_back('\n');
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out->append(it.key());
      out->push_back('\n');
      collectTexts(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) collectTexts(item, out);
  }
}

}  // namespace

std::vector<std::string> HiddenTextKindsIn(const Json& value) {
  std::string texts;
  collectTexts(value, &texts);
  return HiddenTextKinds(texts);
}

std::string VisibleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, &cp);
    if (invalidByte(s, i, cp, n)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (kindOf(cp) == kKinds) {
      out.append(s.substr(i, n));
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace zorvel::base
