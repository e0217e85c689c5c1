// Messages that carry a page's lone surrogates are read, not lost.
#include <gtest/gtest.h>

#include "Json.h"

namespace bidi {
namespace {

struct JsonRow {
  const char* name;
  std::string text;  // the message's "v" as it comes, escapes and all
  bool parses;
  std::string value;  // "v" as read
};

// gtest finds this by argument lookup, so a failing case prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const JsonRow& row, std::ostream* os) { *os << row.name; }

class ParseMessageTest : public ::testing::TestWithParam<JsonRow> {};

TEST_P(ParseMessageTest, Read) {
  const JsonRow& row = GetParam();
  nlohmann::json message;
  // The row's text goes between the quotes undecoded, so the parser meets the escapes themselves.
  // In "Unterminated" the row's own quote ends the string, and the quote added here opens a second
  // one that nothing closes.
  ASSERT_EQ(ParseMessage(R"({"type":"success","id":1,"result":{"v":")" + row.text + "\"}}", &message),
            row.parses);
  if (row.parses) {
    EXPECT_EQ(message["result"]["v"], row.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseMessageTest,
    ::testing::Values(JsonRow{"Plain", "abc", true, "abc"},
                      JsonRow{"Pair", R"(a\ud83d\ude00b)", true, "a\U0001F600b"},
                      JsonRow{"LoneHigh", R"(a\ud800b)", true, "a\uFFFDb"},
                      JsonRow{"LoneLow", R"(a\udc00b)", true, "a\uFFFDb"},
                      JsonRow{"HighAtTheEnd", R"(a\uD800)", true, "a\uFFFD"},
                      JsonRow{"HighThenNotLow", R"(\ud800\u0041)", true, "\uFFFDA"},
                      JsonRow{"HighThenPair", R"(\ud800\ud800\udc00)", true, "\uFFFD\U00010000"},
                      JsonRow{"PairThenLoneLow", R"(\ud800\udc00\udc00)", true, "\U00010000\uFFFD"},
                      JsonRow{"EscapedBackslash", R"(\\ud800)", true, "\\ud800"},
                      JsonRow{"EscapedBackslashThenLone", R"(\\\ud800)", true, "\\\uFFFD"},
                      JsonRow{"BrokenEscape", R"(\ud80)", false, ""},
                      JsonRow{"Unterminated",
                              R"(\ud800)"
                              "\"",
                              false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is edited in place, so a copy is kept to show that a false return goes with unchanged
// text.
TEST(ReplaceLoneSurrogatesTest, LeavesGoodTextAlone) {
  std::string text = R"({"v":"\ud83d\ude00 \\ud800 \n"})";
  const std::string before = text;
  EXPECT_FALSE(ReplaceLoneSurrogates(&text));
  EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace bidi
