// The platform surface's own rules: casts, text conversion, memory streams.
#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/Ole.h"
#include "platform/posix/KeptText.h"
#include "unit/Support.h"

namespace {

// Checks the platform layer one primitive at a time: GUID layout and comparison, InterfaceCast,
// conversion between wide and ANSI text, streams over an HGLOBAL, and BSTR strings. The cast and
// narrowing tests are driven by tables whose rows pair an input with the answer wanted. The text
// tests share one piece of state, the code page set by PinAnsiCodePage: those that pin a page hand
// it back with 0, and the locale test counts on that, as it expects the page to follow setlocale.
TEST(Guid, RegistryFormFillsTheFieldsInOrder) {
  const GUID g = IID_IHTMLDocument2;  // {332C4425-26CB-11D0-B483-00C04FD90119}
  EXPECT_EQ(g.Data1, 0x332C4425u);
  EXPECT_EQ(g.Data2, 0x26CB);
  EXPECT_EQ(g.Data3, 0x11D0);
  // The last two groups, B483 and 00C04FD90119, are stored as eight single bytes in reading order,
  // hence memcmp; the first three groups are integers compared by value.
  const BYTE tail[8] = {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19};
  EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
  EXPECT_TRUE(SID_SWebBrowserApp == IID_IWebBrowserApp);
}

struct CastCase {
  const char* name;
  Outcome answer;
  bool raises;
};

// The test list names a case, not its bytes.
void PrintTo(const CastCase& c, std::ostream* os) { *os << c.name; }

class InterfaceCastTable : public ::testing::TestWithParam<CastCase> {};

TEST_P(InterfaceCastTable, GivesAReferenceOnlyForExactlySOk) {
  auto element = Make<FakeElement>();
  element->Set("QueryInterface:IHTMLElement", GetParam().answer);
  // The reference returned by a successful cast is a temporary that dies inside the lambda, so the
  // count must balance both when the cast succeeds and when it raises.
  ExpectReleases([&] {
    if (GetParam().raises) {
      EXPECT_THROW(InterfaceCast<IHTMLElement>(static_cast<IHTMLElement*>(element.Get())), EOleError);
    } else {
      EXPECT_TRUE(InterfaceCast<IHTMLElement>(static_cast<IHTMLElement*>(element.Get())));
    }
  });
}

// S_FALSE is a success code to SUCCEEDED, yet the cast must refuse it. S_OK with a null pointer is
// refused too, so a caller never receives an empty result from a query that was really made.
INSTANTIATE_TEST_SUITE_P(Answers, InterfaceCastTable,
                         ::testing::Values(CastCase{"SOk", Outcome::Ok, false},
                                           CastCase{"SFalse", Outcome::SFalse, true},
                                           CastCase{"Refused", Outcome::Fail, true},
                                           CastCase{"SOkWithNothing", Outcome::Empty, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A null source is no error: the result is an empty pointer, not an EOleError.
TEST(InterfaceCast, EmptySourceGivesEmptyWithoutACall) { EXPECT_FALSE(InterfaceCast<IHTMLElement>(nullptr)); }

struct ConversionCase {
  const char* name;
  UINT codePage;
  std::u16string wide;
  std::string ansi;
};

// The test list names a case, not its bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class AnsiTable : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(AnsiTable, OneQuestionMarkPerUnmappableCharacter) {
  const ConversionCase& c = GetParam();
  PinAnsiCodePage(c.codePage);
  EXPECT_EQ(WideToAnsi(WideView(c.wide.data(), c.wide.size())), c.ansi);
  // A failed EXPECT does not end the test, so this line still runs and a mismatch cannot leave its
  // page pinned for later tests.
  PinAnsiCodePage(0);
}

// A surrogate pair counts as one character: "x", D83D DE00, "y" is four units in and "x?y" out. A
// lone half also gives one '?'. The rows with a zero inside pass an explicit length, because a
// plain literal would end there. The literal in Utf8LoneHigh is split since 'b' is a hex digit and
// would be read into the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiTable,
    ::testing::Values(ConversionCase{"Utf8SurrogatePair", CP_UTF8, u"\U0001F600", "\xf0\x9f\x98\x80"},
                      ConversionCase{"Utf8LoneHigh", CP_UTF8,
                                     std::u16string(u"a\xd83d"
                                                    u"b"),
                                     "a?b"},
                      ConversionCase{"Utf8LoneLowAtEnd", CP_UTF8, std::u16string(u"a\xde00"), "a?"},
                      ConversionCase{"Utf8Nul", CP_UTF8, std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      ConversionCase{"Gbk", 936, u"\u4e2d\u6587", "\xd6\xd0\xce\xc4"},
                      ConversionCase{"GbkPairIsOneCharacter", 936, u"x\U0001F600y", "x?y"},
                      ConversionCase{"GbkLoneHighAtEnd", 936, std::u16string(u"x\xd83d"), "x?"},
                      ConversionCase{"GbkLoneHighInside", 936, std::u16string(u"x\xd83dy"), "x?y"},
                      ConversionCase{"GbkNul", 936, std::u16string(u"\u4e2d\0", 2),
                                     std::string("\xd6\xd0\0", 3)},
                      ConversionCase{"GbkTagCharacter", 936, u"a\U000E0041b", "a?b"},
                      ConversionCase{"Cp1252", 1252, u"\u00e9\u20ac\u4e2d", "\xe9\x80?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ansi, WidensBackWhatItNarrowed) {
  for (UINT cp : {936u, 1252u, UINT(CP_UTF8)}) {
    PinAnsiCodePage(cp);
    const std::string ansi = WideToAnsi(u"abc \u00e9 \u4e2d");
    // Only the narrowed forms are compared, as the wide original need not come back: under 1252
    // the last character is already '?' and stays so.
    EXPECT_EQ(WideToAnsi(AnsiToWide(ansi)), ansi) << cp;
  }
  PinAnsiCodePage(0);
}

// The C and POSIX locales name ASCII, which would turn every other character
// into '?': their text is taken as UTF-8.
TEST(Ansi, CAndPosixLocalesTakeTextAsUtf8) {
  // A null locale only queries. The name is copied because later setlocale calls may overwrite the
  // buffer returned.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "POSIX"}) {
    ASSERT_TRUE(std::setlocale(LC_CTYPE, locale)) << locale;
    EXPECT_EQ(WideToAnsi(u"\u4e2d caf\u00e9"), "\xe4\xb8\xad caf\xc3\xa9") << locale;
    EXPECT_EQ(AnsiToWide("\xe4\xb8\xad"), u"\u4e2d") << locale;
    EXPECT_EQ(AnsiCodePage(), UINT(CP_UTF8)) << locale;
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

TEST(MemoryStream, GrowsPastItsBlockAndTellsWhereItStands) {
  HGLOBAL block = GlobalAlloc(GPTR, 4);
  ASSERT_TRUE(block);
  ComPtr<IStream> stream;
  // TRUE hands the block to the stream, which frees it on its last release; the test must not free
  // it as well.
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, stream.Put()), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("abcdefgh", 8, &written), S_OK);
  EXPECT_EQ(written, 8u);
  ULARGE_INTEGER at{};
  // Moving by zero from the current position changes nothing and reports where the stream stands.
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 8u);
  HGLOBAL held = nullptr;
  // Growing from 4 bytes may move the memory, so the handle is asked for again instead of using
  // block.
  ASSERT_EQ(GetHGlobalFromStream(stream.Get(), &held), S_OK);
  EXPECT_GE(GlobalSize(held), 8u);
  EXPECT_EQ(std::memcmp(GlobalLock(held), "abcdefgh", 8), 0);
  GlobalUnlock(held);
}

TEST(Bstr, NullIsEmptyAndLengthsCountCharacters) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  // The zero in the middle is counted, so the length comes from what the allocation stored and not
  // from a search for a terminator.
  BSTR s = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
}

// A kept text of megabytes is lent, not copied: the BSTR holds it until it
// is freed, however many are out and whoever lets go first; a short one is a
// copy of its own.
TEST(Bstr, KeptTextIsLentUntilEveryBstrOfItIsFreed) {
  auto text = std::make_shared<KeptText>(std::size_t(1) << 20, u'x');
  (*text)[54321] = u'\x4e2d';
  const std::weak_ptr<const KeptText> watch = text;
  BSTR first = LendBstr(text);
  BSTR second = LendBstr(text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, text->data());
  EXPECT_EQ(second, first);
  EXPECT_EQ(SysStringLen(first), text->size());
  EXPECT_EQ(first[text->size()], 0);
  EXPECT_EQ(text.use_count(), 2);  // ours, and the BSTRs' one
  text.reset();
  EXPECT_EQ(first[54321], u'\x4e2d');
  SysFreeString(first);
  EXPECT_FALSE(watch.expired());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = second;
  VariantClear(&v);
  EXPECT_TRUE(watch.expired());

  auto shortText = std::make_shared<KeptText>(u"short");
  BSTR copy = LendBstr(shortText);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, shortText->data());
  EXPECT_EQ(std::u16string_view(copy, SysStringLen(copy)), u"short");
  EXPECT_EQ(shortText.use_count(), 1);
  SysFreeString(copy);
  EXPECT_EQ(LendBstr(nullptr), nullptr);
}

// A page's markup is megabytes: such a string is got another way, and is the same string.
TEST(Bstr, OneOfMegabytesHoldsItsCharactersAndCanBeFilled) {
  // 5 << 20 is 5,242,880 characters, or 10 MiB at two bytes each.
  std::u16string text(5u << 20, u'x');
  text[12345] = u'\xe9';
  BSTR copy = SysAllocStringLen(text.data(), UINT(text.size()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SysStringLen(copy), text.size());
  EXPECT_EQ(std::u16string_view(copy, text.size()), text);
  EXPECT_EQ(copy[text.size()], 0);
  SysFreeString(copy);

  // A null source reserves the length and leaves the characters to the caller; the copy below
  // fills exactly that many.
  BSTR blank = SysAllocStringLen(nullptr, UINT(text.size()));
  ASSERT_NE(blank, nullptr);
  std::copy(text.begin(), text.end(), blank);
  EXPECT_EQ(std::u16string_view(blank, SysStringLen(blank)), text);
  SysFreeString(blank);
}

}  // namespace
