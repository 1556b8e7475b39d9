/*
 * Writes field lists as URL-encoded forms and reads them back. FormDecode splits at "&" and "="
 * before it decodes, so an encoded separator inside a name or value stays part of it. A space is
 * written as %20 but read from either %20 or "+".
 */
#include "base/url_form.h"

#include <cctype>

namespace zorvel::base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because isalnum is undefined for most negative values and the shift must give a
    // table index: 0x2F becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

std::map<std::string, std::string> FormDecode(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // i may equal the size: text that is empty or ends in "&" yields one last empty pair, which is
  // skipped.
  while (i <= text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view pair = text.substr(i, amp - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Without "=", eq is npos and the whole pair becomes the name, with an empty value.
      out.emplace(percentDecode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)));
    }
    i = amp + 1;
  }
  return out;
}

}  // namespace zorvel::base
