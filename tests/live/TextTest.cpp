// UTF-16 to UTF-8 as the saved form of a served-less page is made: whole and
// exact across the parts between which the window is given its turns.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "linux/pages/SavedSource.h"
#include "linux/pages/Utf.h"

namespace {

using live::kUtf16TurnUnits;

struct Case {
  const char* name;
  std::u16string text;
  std::string utf8;
};

// What the test list shows for a case: its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A text of n units of one character, in UTF-16 and in UTF-8.
Case Repeated(const char* name, std::size_t n, const std::u16string& unit, const std::string& utf8) {
  Case c{name, {}, {}};
  for (std::size_t i = 0; i < n; ++i) c.text += unit, c.utf8 += utf8;
  return c;
}

class Utf16ToUtf8Table : public ::testing::TestWithParam<Case> {};

TEST_P(Utf16ToUtf8Table, IsWholeWithAndWithoutTurns) {
  const Case& c = GetParam();
  int turns = 0;
  EXPECT_EQ(live::Utf16ToUtf8(c.text), c.utf8);
  EXPECT_EQ(live::Utf16ToUtf8(c.text, [&] { ++turns; }), c.utf8);
  EXPECT_EQ(std::size_t(turns), c.text.size() > kUtf16TurnUnits ? (c.text.size() - 1) / kUtf16TurnUnits : 0);
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"Empty", u"", ""},
      {"EveryWidth", u"a\u00e9\u4e2d\U0001F600", "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"LoneSurrogatesBecomeReplacements", std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00),
       "x\xef\xbf\xbdy\xef\xbf\xbd"},
      Repeated("ThreePartsOfAscii", 3 * kUtf16TurnUnits - 7, u"a", "a"),
      Repeated("ThreePartsOfChinese", 3 * kUtf16TurnUnits + 1, u"\u4e2d", "\xe4\xb8\xad"),
  };
  // A pair whose halves lie on both sides of a part's end stays one character.
  Case straddling = Repeated("PairAcrossAPartsEnd", kUtf16TurnUnits - 1, u"a", "a");
  straddling.text += u"\U0001F600b";
  straddling.utf8 +=
      "\xf0\x9f\x98\x80"
      "b";
  cases.push_back(straddling);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf16ToUtf8Table, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(Encode, TakesTheTurnsForUtf8AndAnUnknownSet) {
  const std::u16string text(2 * kUtf16TurnUnits + 1, u'z');
  for (const char* charset : {"UTF-8", "", "no-such-set"}) {
    int turns = 0;
    EXPECT_EQ(live::Encode(text, charset, [&] { ++turns; }), std::string(text.size(), 'z')) << charset;
    EXPECT_EQ(turns, 2) << charset;
  }
  EXPECT_EQ(live::Encode(u"\u4e2d?", "GBK"), "\xd6\xd0?");
}

// A saved form in a legacy set: each character the set lacks (or a lone
// surrogate) is one '?', wherever it falls among the pieces the text is
// converted in, and a set with shift states ends in its initial state.
struct EncodeCase {
  const char* name;
  const char* charset;
  std::u16string text;
  std::string saved;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesEachLackingCharacterAsOneQuestionMark) {
  int turns = 0;
  const std::string saved = live::Encode(GetParam().text, GetParam().charset, [&] { ++turns; });
  EXPECT_TRUE(saved == GetParam().saved) << saved.size() << " bytes against " << GetParam().saved.size();
  EXPECT_EQ(std::size_t(turns), GetParam().text.size() / kUtf16TurnUnits);
}

std::vector<EncodeCase> EncodeCases() {
  std::u16string emoji, x8191 = std::u16string(8191, u'x');
  std::string questions;
  for (int i = 0; i < 300000; ++i) emoji += u"a\U0001F600", questions += "a?";
  return {
      {"GbkWithAnEmoji", "GBK", u"\u4e2d\U0001F600a", "\xd6\xd0?a"},
      {"Windows1252WithLoneSurrogates", "WINDOWS-1252", u"\u00e9\U0001F600\xD800x\xDC00", "\xe9??x?"},
      {"ALoneHighSurrogateLast", "WINDOWS-1252", u"ab\xD800", "ab?"},
      {"APairAcrossTheFirstPiece", "WINDOWS-1252", x8191 + u"\U0001F600\u00e9",
       std::string(8191, 'x') + "?\xe9"},
      {"ManyEmojiInShortPieces", "WINDOWS-1252", emoji, questions},
      {"ShiftStatesClosed", "ISO-2022-JP", u"\u65e5\u672ca", "\x1b$BF|K\\\x1b(Ba"},
      {"ShiftStatesClosedAtTheEnd", "ISO-2022-JP", u"a\u65e5", "a\x1b$BF|\x1b(B"},
  };
}

INSTANTIATE_TEST_SUITE_P(Sets, EncodeTable, ::testing::ValuesIn(EncodeCases()),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
