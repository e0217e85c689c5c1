// Which bytes network.getData's string stands for.
#include <gtest/gtest.h>

#include "Bidi.h"

namespace bidi {
namespace {

struct SourceRow {
  const char* name;
  std::string value;    // the string as JSON decoding gives it, in UTF-8
  std::string charset;  // document.characterSet
  std::string bytes;    // the page's bytes, or
  std::string error;    // why there are none
  size_t bodySize = kSizeUnknown;
};

void PrintTo(const SourceRow& row, std::ostream* os) { *os << row.name; }

class ServedBytesTest : public ::testing::TestWithParam<SourceRow> {};

TEST_P(ServedBytesTest, Decided) {
  const SourceRow& row = GetParam();
  std::string bytes = "left over", error;
  bool ok = ServedBytes(row.value, row.charset, &bytes, &error, row.bodySize);
  if (row.error.empty()) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(bytes, row.bytes);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, row.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServedBytesTest,
    ::testing::Values(
        // Another charset: a character per byte.
        SourceRow{"Windows1252", "caf\u00e9 \u0080\u00ff", "windows-1252", "caf\xe9 \x80\xff", ""},
        SourceRow{"Gbk", "\u00d6\u00d0\u00ce\u00c4", "GBK", "\xd6\xd0\xce\xc4", ""},
        SourceRow{"GbkLooksLikeUtf8", "\u00c3\u00a9", "GBK", "\xc3\xa9", ""},
        SourceRow{"WideCharacterInAByteCharset", "ab\u4e2d", "GBK", "",
                  "character U+4E2D at byte 2 is not a byte of a GBK page"},
        SourceRow{"Empty", "", "ISO-8859-2", "", ""},
        // UTF-8: text, unless the characters can only have been bytes.
        SourceRow{"Ascii", "<p>plain</p>", "UTF-8", "<p>plain</p>", ""},
        SourceRow{"Cjk", "\u4e2d\u6587 \U0001F600", "UTF-8", "\u4e2d\u6587 \U0001F600", ""},
        SourceRow{"MixedWithWide", "caf\u00e9 \u20ac", "UTF-8", "caf\u00e9 \u20ac", ""},
        // "Ã©" as bytes is valid UTF-8 ("é"): Firefox would have given "é", so the page says "Ã©".
        SourceRow{"MojibakeText", "\u00c3\u00a9", "UTF-8", "\xc3\x83\xc2\xa9", ""},
        SourceRow{"MojibakeTextLowerCaseName", "\u00c3\u00a9", "utf-8", "\xc3\x83\xc2\xa9", ""},
        // ... and with a byte that breaks it, either a broken page's bytes or a good page's text: the
        // page's length tells, and without it the text is the likelier.
        SourceRow{"BrokenUtf8", "\u00c3\u00a9\u00ff", "UTF-8", "\xc3\xa9\xff", "", 3},
        SourceRow{"BrokenUtf8OfUnknownSize", "\u00c3\u00a9\u00ff", "UTF-8", "\u00c3\u00a9\u00ff", ""},
        SourceRow{"TruncatedSequence", "ok \u00e4\u00b8", "UTF-8", "ok \xe4\xb8", "", 5},
        SourceRow{"Surrogate", "\u00ed\u00a0\u0080", "UTF-8", "\xed\xa0\x80", "", 3},
        SourceRow{"LoneE9", "caf\u00e9", "UTF-8", "caf\u00e9", ""},
        SourceRow{"LoneE9OfABrokenPage", "caf\u00e9", "UTF-8", "caf\xe9", "", 4},
        SourceRow{"LoneE9OfAGoodPage", "caf\u00e9", "UTF-8", "caf\u00e9", "", 5},
        SourceRow{"ValidBytesAreText", "\u00c3\u00a9", "UTF-8", "\xc3\x83\xc2\xa9", "", 2},
        SourceRow{"NotUtf8Input", std::string("a\xff", 2), "UTF-8", "", "the string is not UTF-8 at byte 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodySizeTest, OnlyWhenTheWireSizeIsThePagesOwn) {
  using json = nlohmann::json;
  const json plain = json::parse(
      R"({"bodySize":28,"content":{"size":0},"headers":[{"name":"Content-Type","value":{"type":"string","value":"text/html"}}]})");
  EXPECT_EQ(BodySize(plain), 28u);
  json gzip = plain;
  gzip["headers"].push_back(
      {{"name", "content-encoding"}, {"value", {{"type", "string"}, {"value", "gzip"}}}});
  EXPECT_EQ(BodySize(gzip), kSizeUnknown);
  EXPECT_EQ(BodySize(json::parse(R"({"content":{"size":28}})")), kSizeUnknown);
  EXPECT_EQ(BodySize(json::parse(R"({"bodySize":-1})")), kSizeUnknown);
  EXPECT_EQ(BodySize(json()), kSizeUnknown);
}

}  // namespace
}  // namespace bidi
