#include "daemon/methods/offer_methods.h"

#include <gtest/gtest.h>

namespace zorvel::daemon {
namespace {

TEST(OfferMethodsTest, UriTemplateMatching) {
  struct Case {
    const char* tmpl;
    const char* uri;
    bool match;
  };
  const Case cases[] = {
      {"test://items/{id}", "test://items/42", true},
      {"test://items/{id}", "test://items/", false},       // a value has a character
      {"test://items/{id}", "test://items/4/2", false},    // "/" is never in a simple value
      {"test://items/{id}", "test://item/42", false},
      {"test://items/{id}", "test://items/a%2Fb", true},   // encoded characters are
      {"test://items/{id}.json", "test://items/7.json", true},
      {"test://{a}/{b}", "test://x/y", true},
      {"test://{a}/{b}", "test://x", false},
      {"file:///{+path}", "file:///home/u/notes.txt", true},
      {"file:///{+path}", "file:///", false},
      {"search://q{?query,limit}", "search://q?query=a&limit=3", true},
      {"search://q{?query,limit}", "search://q", true},    // may expand to nothing
      {"doc://x{/segments*}", "doc://x/a/b/c", true},
      {"doc://x{#frag}", "doc://x#top", true},
      {"plain://fixed", "plain://fixed", true},
      {"plain://fixed", "plain://fixed/more", false},
      {"broken://{id", "broken://{id", false},             // not a template
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesUriTemplate(c.tmpl, c.uri), c.match) << c.tmpl << " " << c.uri;
  }
}

// Many expressions against a long URI that almost matches end within the
// matcher's budget instead of trying every split.
TEST(OfferMethodsTest, UriTemplateMatchingIsBounded) {
  std::string tmpl = "x://";
  for (int i = 0; i < 40; ++i) tmpl += "{+v" + std::to_string(i) + "}a";
  tmpl += "!";
  const std::string uri = "x://" + std::string(8000, 'a');
  EXPECT_FALSE(MatchesUriTemplate(tmpl, uri));
}

}  // namespace
}  // namespace zorvel::daemon
