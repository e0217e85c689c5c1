// UTF-16 to UTF-8 as the saved form of a served-less page is made: whole and
// exact across the parts between which the window is given its turns.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "linux/SavedSource.h"
#include "linux/Utf.h"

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

}  // namespace
