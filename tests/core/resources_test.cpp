#include "core/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace core {
namespace {

// Reads a file from the folder named by KELM_RESOURCE_DIR, so embedded bytes can be compared with
// the file on disk. A file that cannot be opened gives an empty string.
std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(KELM_RESOURCE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ResourceToString, FindsEmbeddedFilesWhateverTheCase) {
  const std::string template_bytes = SourceFile("error.html");
  ASSERT_FALSE(template_bytes.empty());
  for (const char* url : {"launcher://error.html", "launcher://ERROR.HTML", "error.html",
                          "LAUNCHER://error.html" /* the prefix itself is case-sensitive */}) {
    SCOPED_TRACE(url);
    if (std::string_view(url).starts_with("LAUNCHER")) {
      EXPECT_NE(ResourceToString(std::string_view(url)), template_bytes);
    } else {
      EXPECT_EQ(ResourceToString(std::string_view(url)), template_bytes);
    }
  }
  // A mixed-case request still matches the resource stored under the lowercase source name.
  EXPECT_EQ(ResourceToString(std::string_view("launcher://Philosopher-Regular-Webfont.TTF")),
            SourceFile("philosopher-regular-webfont.ttf"));
}

TEST(ResourceToString, ErrorTemplateIsRawWithBomAndSlots) {
  const std::string page = ResourceToString(std::string_view("launcher://error.html"));
  // The template comes back as stored, with the UTF-8 byte order mark still in front.
  EXPECT_TRUE(page.starts_with("\xEF\xBB\xBF"));
  for (const char* slot : {"{url}", "{error}", "{code}"}) {
    EXPECT_NE(page.find(slot), std::string::npos) << slot;
  }
}

TEST(ResourceToString, NotFoundTexts) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // Query strings and fragments stay part of the name. An inner prefix is removed as well. The
  // message keeps the case of the request.
  const Case cases[] = {
      {"launcher://no/such.file", "Resource not found: no__such.file"},
      {"launcher://error.html?1478467769", "Resource not found: error.html?1478467769"},
      {"launcher://error.html#top", "Resource not found: error.html#top"},
      {"launcher://a/launcher://b", "Resource not found: a__b"},
      {"launcher://Mixed/Case.JS", "Resource not found: Mixed__Case.JS"},
      {"launcher://", "Resource not found: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceToString(std::string_view(c.url)), c.expected) << c.url;
  }
}

TEST(ResourceToString, NarrowsWideNamesUnitByUnit) {
  // U+0441 narrows to 0x41 'A' in the text but must not match a stored "A".
  const std::u16string url = u"launcher://\u0441/x";
  // Each UTF-16 unit keeps only its low byte in the message. Lookup still compares whole units, so
  // a name whose low bytes spell a stored name is not found.
  EXPECT_EQ(ResourceToString(url), std::string("Resource not found: \x41__x"));
  EXPECT_FALSE(FindResource(u"\u0445RROR.HTML").has_value());
}

TEST(ResourceNameFromUrl, RemovesEveryPrefixAndSplitsSlashes) {
  struct Case {
    std::u16string_view url;
    std::u16string_view name;
  };
  const Case cases[] = {
      {u"launcher://launcher_page/js/launcher.js", u"launcher_page__js__launcher.js"},
      {u"launcher://a/launcher://b", u"a__b"},
      {u"launcher:/launcher:///x", u"launcher:____x"},
      {u"//", u"____"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResourceNameFromUrl(c.url), c.name);
}

TEST(FillErrorPage, FillsInOrderAndEscapesOutsideText) {
  struct Case {
    const char* page;
    const char* url;
    const char* error;
    int code;
    const char* expected;
  };
  // The braces from {url} survive escaping, so a slot inside the URL is filled by the later {code}
  // and {error} passes. Text put in by a pass is not searched again by that same pass.
  const Case cases[] = {
      {"{url}|{error}|{code}", "http://127.0.0.1:9/", "net::ERR_CONNECTION_REFUSED", -102,
       "http://127.0.0.1:9/|net::ERR_CONNECTION_REFUSED|-102"},
      {"{url} {error} {code}", "", "Сервер вернул неправильный статус", 404,
       " Сервер вернул неправильный статус 404"},
      // A later pass fills a slot that an earlier one inserted.
      {"<p>{url}</p>", "http://x/{code}/{error}", "E", 7, "<p>http://x/7/E</p>"},
      // An earlier pass never fills its own slot twice.
      {"{url}", "{url}", "", 0, "{url}"},
      {"{url}{url}", "<script>alert(1)</script>", "", 0,
       "&lt;script&gt;alert(1)&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"{error}", "", "a \"b\" & 'c'", 0, "a &quot;b&quot; &amp; &#39;c&#39;"},
      {"no slots", "u", "e", 1, "no slots"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillErrorPage(c.page, c.url, c.error, c.code), c.expected) << c.page;
  }
}

TEST(ReplaceAll, GoesOnBehindEachReplacement) {
  std::string text = "aaa";
  // Searching resumes behind each "aa" inserted, so each of the three "a" is doubled once and the
  // loop ends.
  ReplaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aaaaaa");
  text = "launclauncher://her://x";
  ReplaceAll(text, "launcher://", "");
  EXPECT_EQ(text, "launcher://x");
}

}  // namespace
}  // namespace core
