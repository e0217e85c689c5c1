// The form on the real Qt widgets, on the offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/Unit1.h"
#include "platform/Ansi.h"
#include "support/FakeDesktop.h"
#include "support/FakeDom.h"
#include "vcl/qt/VclQt.h"

// Readable failures for the Qt values compared below.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds a PrintTo by the namespace of the value's type, and the Qt types are global, so
// these overloads stand outside the unnamed namespace. A rectangle prints as position then size:
// QRect(0, 265, 442, 65) as 0,265 442x65.
void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}
void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }
void PrintTo(const QPoint& p, std::ostream* os) { *os << p.x() << ',' << p.y(); }

namespace {

// Null when the widget behind the control is not a W, which is why tests of a widget's kind assert
// on the result first. The control itself is dereferenced and must not be null.
template <class W>
W* Widget(const TControl* control) {
  return qobject_cast<W*>(QtWidget(*control));
}

// Index 0 to 3 stands for Memo4 to Memo7, in the order of the tabs txt, src1, src2 and src3.
// Traces in the loops below add 4 to the index to name the memo.
std::array<TMemo*, 4> Memos(const TForm1& form) { return {form.Memo4, form.Memo5, form.Memo6, form.Memo7}; }

QString Q(const UnicodeString& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// CustomizeWindowHint turns off the default title bar hints, so the wanted ones are named one by
// one. Tests compare the whole set for equality: a hint too many, such as a maximize button, fails
// as a missing one does.
constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// Lets a short real interval pass without dispatching anything.
void Busy(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// A form as the program has it, made anew for each test. GoogleTest constructs the members before
// SetUp and destroys them after TearDown, so the fake desktop is there before the form is created
// and still there while it is deleted.
class QtWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    form = new TForm1(Application);
    Form1 = form;
    // The constructor only builds the form from its description. DoCreate runs FormCreate, which
    // launches the browser and turns on the memos' scroll bars; without this call the tests of
    // both would find neither.
    form->DoCreate();
  }
  // Runs also when a failed ASSERT has left the test's body early, so tests pin a code page and
  // link fakes without undoing it themselves. A test that frees some of the form's components must
  // null their pointers; the form takes the rest with it here.
  void TearDown() override {
    delete form;
    Form1 = nullptr;
    PinAnsiCodePage(0);
    FakeObject::UnlinkAll();
  }
  QWidget* Window() const { return QtWidget(*form); }
  QPushButton* Button() const { return Widget<QPushButton>(form->Button1); }
  QTimer* Timer() const { return QtTimer(*form->Timer1); }
  TMemo* Memo(int i) const { return Memos(*form)[std::size_t(i)]; }

  FakeDesktop desktop;  // installed for the form's lifetime: no windows, the launch recorded
  TForm1* form = nullptr;
};

TEST_F(QtWindow, IsAFixedStayOnTopDialogWithTheDescriptionsTitleAndPlace) {
  QWidget* w = Window();
  ASSERT_TRUE(w->isWindow());
  EXPECT_EQ(w->windowTitle(), "TarnwickV1.0");
  EXPECT_EQ(w->windowFlags(), kDialogFlags | Qt::WindowStaysOnTopHint);
  // Minimum, maximum and current size being equal is what makes the window fixed.
  EXPECT_EQ(w->size(), QSize(442, 330));
  EXPECT_EQ(w->minimumSize(), QSize(442, 330));
  EXPECT_EQ(w->maximumSize(), QSize(442, 330));
  EXPECT_EQ(w->pos(), QPoint(359, 222));
  EXPECT_FALSE(w->isVisible()) << "hidden until the message loop starts";

  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_TRUE(w->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(w->size(), QSize(442, 330));

  // FormCreate launched the browser owned by this very window.
  ASSERT_EQ(desktop.shellCalls.size(), 1u);
  // The launch was recorded in SetUp, before the window was first shown. Comparing with the id
  // after show() therefore also checks that showing it did not replace the native window the
  // launch was given as owner.
  EXPECT_EQ(desktop.shellCalls[0].owner, reinterpret_cast<HWND>(w->winId()));
}

TEST_F(QtWindow, PanelsTabsAndButtonSitWhereTheDescriptionPutsThem) {
  // The two panels stack to fill the client area: 265 + 65 = 330, the form's height. Panel1's
  // bevel is one pixel wide, so the tab control inside it starts at 1,1 and measures 442 - 2 by
  // 265 - 2, that is 440 by 263.
  for (const auto& [panel, bounds] :
       {std::pair{form->Panel1, QRect(0, 0, 442, 265)}, std::pair{form->Panel2, QRect(0, 265, 442, 65)}}) {
    auto* frame = Widget<QFrame>(panel);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->parentWidget(), Window());
    EXPECT_EQ(frame->geometry(), bounds);
    EXPECT_EQ(frame->frameShape(), QFrame::Panel);
    EXPECT_EQ(frame->frameShadow(), QFrame::Raised);
    EXPECT_EQ(frame->lineWidth(), 1);
  }

  auto* tabs = Widget<QTabWidget>(form->PageControl1);
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->parentWidget(), QtWidget(*form->Panel1));
  EXPECT_EQ(tabs->geometry(), QRect(1, 1, 440, 263));
  ASSERT_EQ(tabs->count(), 4);
  const TTabSheet* sheets[] = {form->TabSheet1, form->TabSheet2, form->TabSheet3, form->TabSheet4};
  const char* captions[] = {"txt", "src1", "src2", "src3"};
  for (int i = 0; i < 4; ++i) {
    // Caption and sheet are checked on the Qt widget and on the component, since the two layers
    // could each hold a different answer.
    EXPECT_EQ(tabs->tabText(i), captions[i]);
    EXPECT_EQ(tabs->widget(i), QtWidget(*sheets[i]));
    EXPECT_EQ(Q(sheets[i]->Caption()), captions[i]);
  }
  EXPECT_EQ(tabs->currentIndex(), 1) << "src1 is in front";
  EXPECT_EQ(form->PageControl1->ActivePage(), form->TabSheet2);

  QPushButton* button = Button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->parentWidget(), QtWidget(*form->Panel2));
  EXPECT_EQ(button->geometry(), QRect(168, 16, 105, 41));
  EXPECT_EQ(button->text(), QString::fromUtf16(u"开始获取"));
}

// The face that draws each character of text in font, as the widgets lay it
// out: L for the Latin one, C for the CJK one.
QString FacesOf(const QFont& font, const QString& text) {
  // Glyph runs exist only once the text is laid out, so a line is created before any is asked for.
  // Which face draws a character is settled there, by font fallback, and cannot be read from the
  // QFont.
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QString faces;
  // Counts UTF-16 units, one letter of the result for each. A unit drawn by any other face, or by
  // no glyph run, gives a question mark, so a missing font shows up in the failure message.
  for (int i = 0; i < text.size(); ++i) {
    const QList<QGlyphRun> runs = layout.glyphRuns(i, 1);
    const QString family = runs.isEmpty() ? QString() : runs.front().rawFont().familyName();
    const auto is = [&family](const char* name) { return family.compare(name, Qt::CaseInsensitive) == 0; };
    faces += is("DejaVu Sans") ? u'L' : is("WenQuanYi Micro Hei") ? u'C' : u'?';
  }
  return faces;
}

// Latin text in a Latin face, Chinese in the CJK one: the CJK face's Latin
// punctuation is full-width and left gaps in English ("can ’ t").
TEST_F(QtWindow, LatinTextTakesALatinFaceAndChineseTheCjkOne) {
  // The cast gives both list elements one type, as the loop needs; the button would otherwise be a
  // QPushButton*.
  for (QWidget* w : {static_cast<QWidget*>(Button()), QtWidget(*form->Memo4)}) {
    SCOPED_TRACE(w->metaObject()->className());
    const QFont font = w->font();
    EXPECT_EQ(QFontInfo(font).pixelSize(), 11);
    // The apostrophe and the space count as Latin: five characters of the word and one space give
    // six L, the four Chinese characters four C.
    EXPECT_EQ(FacesOf(font, QString::fromUtf16(u"can’t 开始获取")), "LLLLLLCCCC");
    const QFontMetrics metrics(font);
    EXPECT_LT(metrics.horizontalAdvance(QString::fromUtf16(u"’")), metrics.horizontalAdvance(u'n'))
        << "a narrow apostrophe";
  }
}

TEST_F(QtWindow, MemosStartEmptyAndWrapAndFormCreateGivesThemVerticalScrollBars) {
  TForm1 fresh(nullptr);  // described, FormCreate not run
  // The same memo is looked at on two forms: before belongs to the fresh one, which had no
  // DoCreate, after to the fixture's. The difference between them is what FormCreate did.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 4);
    const TMemo* before = Memos(fresh)[std::size_t(i)];
    auto* edit = Widget<QPlainTextEdit>(before);
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->toPlainText().isEmpty());
    EXPECT_EQ(before->Text(), "");
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(edit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    auto* after = Widget<QPlainTextEdit>(Memo(i));
    EXPECT_EQ(Memo(i)->ScrollBars(), ssVertical);
    EXPECT_EQ(after->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(after->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  }
}

TEST_F(QtWindow, EachMemoFillsItsTabSheet) {
  Window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  auto* tabs = Widget<QTabWidget>(form->PageControl1);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 4);
    tabs->setCurrentIndex(i);
    // A page of the tab widget gets its final geometry once it is shown, so the events that follow
    // the switch are handled before anything is measured.
    QCoreApplication::processEvents();
    const QWidget* sheet = tabs->widget(i);
    const QWidget* memo = QtWidget(*Memo(i));
    // Without this check a sheet and a memo that were both never laid out, with two empty
    // rectangles, would pass as equal.
    EXPECT_FALSE(sheet->rect().isEmpty());
    EXPECT_EQ(memo->geometry(), sheet->rect());
  }
}

TEST(QtForm, BorderStyleAndFormStyleKeepEachOtherInEitherOrder) {
  for (bool styleFirst : {false, true}) {
    SCOPED_TRACE(styleFirst ? "form style first" : "border style first");
    TForm form(nullptr);
    form.SetClientSize(200, 100);
    if (styleFirst) form.SetFormStyle(fsStayOnTop);
    form.SetBorderStyle(bsDialog);
    if (!styleFirst) form.SetFormStyle(fsStayOnTop);
    QWidget* w = QtWidget(form);
    EXPECT_EQ(w->windowFlags(), kDialogFlags | Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->minimumSize(), QSize(200, 100));
    EXPECT_EQ(w->maximumSize(), QSize(200, 100));

    // Going back to the normal style may take off the stay-on-top flag alone; the flags that came
    // from the border style have to survive it.
    form.SetFormStyle(fsNormal);
    EXPECT_EQ(w->windowFlags(), kDialogFlags);
  }
}

TEST(QtForm, ChangingTheStyleOfAShownWindowKeepsItShown) {
  TForm form(nullptr);
  form.SetClientSize(200, 100);
  form.Show();
  // Qt hides a visible widget when its window flags change, so the form has to show it again
  // itself. The native window is checked too, because the widget's flags alone do not tell whether
  // the change reached it.
  form.SetFormStyle(fsStayOnTop);
  EXPECT_TRUE(QtWidget(form)->isVisible());
  EXPECT_TRUE(QtWidget(form)->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(QtWindow, ClicksToggleTheCaptionAndStartAndStopTheTimer) {
  Window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  const QString start = QString::fromUtf16(u"开始获取"), stop = QString::fromUtf16(u"停止获取");
  // At start-up the caption reads start although the timer already runs. The first click changes
  // the caption and leaves the timer on; from then on the timer is active exactly while the
  // caption reads stop.
  ASSERT_TRUE(Timer()->isActive()) << "counting the first interval from start-up";

  QTest::mouseClick(Button(), Qt::LeftButton);
  EXPECT_EQ(Button()->text(), stop);
  EXPECT_TRUE(Timer()->isActive());
  QTest::mouseClick(Button(), Qt::LeftButton);
  EXPECT_EQ(Button()->text(), start);
  EXPECT_FALSE(Timer()->isActive());
  QTest::mouseClick(Button(), Qt::LeftButton);
  EXPECT_EQ(Button()->text(), stop);
  EXPECT_TRUE(Timer()->isActive());
  EXPECT_EQ(Timer()->interval(), 3000);
  EXPECT_EQ(Timer()->timerType(), Qt::PreciseTimer);

  // The keyboard clicks the focused button too.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    const QString before = Button()->text();
    QTest::keyClick(Button(), key);
    EXPECT_NE(Button()->text(), before);
    EXPECT_EQ(Timer()->isActive(), Button()->text() == stop);
  }
}

TEST_F(QtWindow, AQueuedClickIsHandledByProcessMessages) {
  // A queued call only posts the click. The caption must still be the old one on the next line and
  // change when ProcessMessages dispatches the event, which is how a click gets through while a
  // cycle is at work.
  QMetaObject::invokeMethod(Button(), &QPushButton::click, Qt::QueuedConnection);
  EXPECT_EQ(form->Button1->Caption(), kStartCaption);
  Application->ProcessMessages();
  EXPECT_EQ(form->Button1->Caption(), kStopCaption);
}

TEST_F(QtWindow, ACycleFillsTheMemosAndLeavesTheFrontTab) {
  // The pinned page fixes the bytes the memos give back: as UTF-8 the two characters of the text
  // are e6 ad a3 and e6 96 87, whatever the machine's locale.
  PinAnsiCodePage(CP_UTF8);
  auto document = MakeDocument(u"正文", u"<p>正文</p>");
  document->all = Make<FakeElementCollection>();
  document->all->Add(Make<FakeElement>(u"HTML", u"<html>\r\n<body>正文</body>\n</html>"));
  // The bytes d5 fd are not valid UTF-8, though that is the pinned page. They come back from Memo6
  // only if the memo keeps the bytes it was given; converting them to wide text and back would
  // lose them.
  document->saved = "<html>\r\n\xd5\xfd\r\n</html>";
  FakePage page = MakePage(document);
  const HWND top = desktop.AddTopLevel("Example Page");
  desktop.Serve(desktop.AddChain(
                    top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"}),
                page.document.Get());
  // The cycle reads the page in the foreground, so the window whose nested child serves the
  // document has to be in front before the handler runs.
  desktop.SetForeground(top);

  // The handler is called directly instead of waiting out the timer's interval; the whole cycle is
  // over when it returns.
  form->Timer1Timer(form->Timer1);

  // Searching backwards from position 0 can match at the very start only, so this means the text
  // starts with the title and a line break.
  EXPECT_EQ(form->Memo4->Text().rfind("Example Page\r\n", 0), 0u);
  EXPECT_EQ(form->Memo5->Text().rfind("Example Page\r\n", 0), 0u);
  EXPECT_EQ(form->Memo6->Text(), document->saved) << "given back byte for byte";
  EXPECT_EQ(form->Memo7->Text(), "<html>\r\n<body>\xe6\xad\xa3\xe6\x96\x87</body>\n</html>");
  // The editor shows both kinds of line break as LF, while the memo's own text, checked just
  // before, keeps the CR LF after the first tag and the bare LF after the second.
  EXPECT_EQ(Widget<QPlainTextEdit>(form->Memo7)->toPlainText(),
            QString::fromUtf16(u"<html>\n<body>正文</body>\n</html>"));
  EXPECT_EQ(Widget<QTabWidget>(form->PageControl1)->currentIndex(), 1);
  EXPECT_FALSE(Timer()->isActive()) << "the caption reads start, so the cycle leaves the timer off";
}

// What a memo gives back is what was set, line breaks included, until the user edits it.
TEST_F(QtWindow, MemoTextComesBackAsSet) {
  struct Case {
    UINT codePage;
    std::string text;
  };
  // Each text is in the bytes of its code page. Mixed breaks, a break at the end and the no-break
  // space are the telling ones: the editor does not keep them apart, so a text rebuilt from it
  // would differ from the one set.
  const Case cases[] = {
      {CP_UTF8, ""},
      {CP_UTF8, "one\r\ntwo"},
      {CP_UTF8, "one\ntwo\rthree"},
      {CP_UTF8, "ends with a break\r\n"},
      {CP_UTF8, "\r\n\r\n"},
      {CP_UTF8,
       "no\xc2\xa0"
       "break space\ttab"},
      {CP_UTF8, "\xe4\xb8\xad\xe6\x96\x87\r\n"},
      {936, "\xd6\xd0\xce\xc4\r\n\x80"},
  };
  auto* edit = Widget<QPlainTextEdit>(form->Memo4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    PinAnsiCodePage(c.codePage);
    form->Memo4->SetText(c.text);
    EXPECT_EQ(form->Memo4->Text(), c.text);
    const WideString wide = AnsiToWide(c.text);
    QString shown = QString::fromUtf16(wide.data(), qsizetype(wide.size()));
    // CR LF is replaced before a lone CR, or one break would turn into two. The no-break space
    // becomes a plain one because toPlainText gives it back so.
    shown.replace("\r\n", "\n").replace('\r', '\n').replace(QChar(0xa0), ' ');
    EXPECT_EQ(edit->toPlainText(), shown);
  }
}

TEST_F(QtWindow, EditedMemoTextEndsItsLinesWithCrLf) {
  PinAnsiCodePage(CP_UTF8);
  auto* edit = Widget<QPlainTextEdit>(form->Memo4);
  form->Memo4->SetText("one\ntwo");
  edit->moveCursor(QTextCursor::End);
  // After an edit the original text no longer holds, and the memo builds its text from the
  // editor's lines. So the LF between one and two, set as a bare LF, comes back as CR LF together
  // with the break typed here.
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString::fromUtf16(u"三"), Qt::NoModifier);
  EXPECT_EQ(form->Memo4->Text(), "one\r\ntwo\r\n\xe4\xb8\x89");

  form->Memo4->Clear();
  EXPECT_EQ(form->Memo4->Text(), "");
  form->Memo4->SetText("a\nb");
  EXPECT_EQ(form->Memo4->Text(), "a\nb") << "a new text is given back as set again";
}

// Lets the memo take in the rest of a large text, as the event loop would.
void Settle(const TMemo& memo) {
  // The bound turns a memo that never settles into a failure instead of a hang. The ASSERT leaves
  // only this helper: a calling test goes on after it, with the failure recorded.
  for (int turns = 0; turns < 100000 && !MemoSettled(memo); ++turns) QCoreApplication::processEvents();
  ASSERT_TRUE(MemoSettled(memo));
}

// The editor's blocks, each with whether it goes on the paragraph before it.
struct Shown {
  QString text;  // paragraphs joined by LF; a block that goes on its paragraph joined by nothing
  qsizetype longestBlock = 0;
};
Shown ShownText(const QPlainTextEdit& edit) {
  Shown shown;
  const QTextDocument& doc = *edit.document();
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    // A user state of 1 marks a block that continues the paragraph before it. A paragraph ab cut
    // into the blocks a and b, followed by a paragraph c, thus gives ab, LF, c. The first block
    // never gets a break before it.
    if (b != doc.begin() && b.userState() != 1) shown.text += u'\n';
    shown.text += b.text();
    // A block's length counts its closing separator, which is not text, so one is taken off.
    shown.longestBlock = std::max(shown.longestBlock, qsizetype(b.length() - 1));
  }
  return shown;
}

// Every line break as CR LF, as an edited memo gives its text back.
std::string CrLf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR before LF is skipped and the LF then writes the pair, so the two stay one break. A lone
    // CR or LF becomes a pair of its own: b CR CR c LF CR LF d comes out with two breaks between b
    // and c and two between c and d.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\r' || text[i] == '\n')
      out += "\r\n";
    else
      out += text[i];
  }
  return out;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  while (times--) out += piece;
  return out;
}

struct LongText {
  const char* name;
  UINT codePage;
  std::string text;
};

// Without this overload GoogleTest would have to print the parameter's contents itself; the name
// is enough to tell the cases apart.
void PrintTo(const LongText& c, std::ostream* os) { *os << c.name; }

class QtMemoLongText : public QtWindow, public ::testing::WithParamInterface<LongText> {};

// The editor lays out each block whole, so a long paragraph is shown in
// blocks of its own; the text stays whole, shown and given back.
TEST_P(QtMemoLongText, IsShownWholeInShortBlocksAndGivenBackAsSet) {
  const LongText& c = GetParam();
  PinAnsiCodePage(c.codePage);
  TMemo& memo = *form->Memo4;
  auto* edit = Widget<QPlainTextEdit>(&memo);
  memo.SetText(c.text);
  // Nothing has run the event loop since SetText, so the editor may still lack most of the text;
  // the memo must answer from what it was given. The same question is put again after Settle, when
  // the editor has it all.
  EXPECT_EQ(memo.Text(), c.text) << "given back at once";
  Settle(memo);
  EXPECT_TRUE(memo.Text() == c.text);

  const WideString wide = AnsiToWide(c.text);
  QString expected = QString::fromUtf16(wide.data(), qsizetype(wide.size()));
  expected.replace("\r\n", "\n").replace('\r', '\n');
  const Shown shown = ShownText(*edit);
  // Compared inside EXPECT_TRUE, with only the sizes in the message, so that a failure does not
  // print texts of a hundred thousand characters.
  EXPECT_TRUE(shown.text == expected) << shown.text.size() << " characters shown of " << expected.size();
  // Counted in UTF-16 units. The unbroken run of 100,000 letters, for one, needs at least 25
  // blocks, as 24 hold no more than 98,304.
  EXPECT_LE(shown.longestBlock, 4096);
  // A character outside the basic plane is two units that must stay in one block. The emoji text
  // is 60,000 units of nothing but pairs, so a cut at any odd offset would leave a block starting
  // with a low surrogate.
  for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
    ASSERT_FALSE(!b.text().isEmpty() && b.text().front().isLowSurrogate()) << "a block begins inside a pair";

  // Typed into, the memo gives back what it shows: the display's own cuts add no line break.
  edit->moveCursor(QTextCursor::End);
  QTest::keyClick(edit, Qt::Key_Z);
  EXPECT_TRUE(memo.Text() == CrLf(c.text) + "z");
}

// In the slice case the 65,535 letters make the CR character 65,536 and the LF the next one, so
// the pair lies across a 64 K boundary. The lone CRs and mixed breaks after it check that only a
// true CR LF is taken as one.
INSTANTIATE_TEST_SUITE_P(
    Texts, QtMemoLongText,
    ::testing::Values(LongText{"WordsOnOneLine", CP_UTF8,
                               Repeat("lorem ipsum \xce\xb4\xce\xbf\xce\xbb\xce\xbf\xcf\x81 ", 9000)},
                      LongText{"OneUnbrokenRun", CP_UTF8, std::string(100'000, 'x')},
                      LongText{"ChineseWithoutSpaces", CP_UTF8, Repeat("\xe4\xb8\xad\xe6\x96\x87", 30'000)},
                      LongText{"ChineseInCodePage936", 936, Repeat("\xd6\xd0\xce\xc4", 40'000)},
                      LongText{"EmojiWithoutSpaces", CP_UTF8, Repeat("\xf0\x9f\x98\x80", 30'000)},
                      // Slices of the text end after CR: the LF that follows is still the same line break.
                      LongText{"CrLfAtTheEndOfASlice", CP_UTF8,
                               std::string(65'535, 'a') + "\r\n" + std::string(70'000, 'b') + "\r\rc\n\r\nd"},
                      LongText{"LongAndShortLines", CP_UTF8,
                               Repeat("short line\r\n", 3000) + std::string(20'000, 'y') + "\r\n" +
                                   Repeat("tail\n", 3000)}),
    [](const ::testing::TestParamInfo<LongText>& info) { return std::string(info.param.name); });

// A large text reaches the editor in slices between turns of the event loop;
// the memo gives it back whole meanwhile, and a new text replaces the rest.
TEST_F(QtWindow, ALargeTextReachesTheEditorBetweenTurnsOfTheEventLoop) {
  PinAnsiCodePage(CP_UTF8);
  TMemo& memo = *form->Memo5;
  auto* edit = Widget<QPlainTextEdit>(&memo);
  const std::string large = Repeat("one line of a large text\r\n", 80'000);  // 2 MB
  memo.SetText(large);
  EXPECT_FALSE(MemoSettled(memo));
  // Each line counts 25 characters in the editor, its break being one, so the full document would
  // have 80,000 * 25 + 1 = 2,000,001. Staying below two million means that SetText returned before
  // all of it was in.
  EXPECT_LT(edit->document()->characterCount(), 2'000'000);
  EXPECT_TRUE(memo.Text() == large);
  EXPECT_TRUE(memo.HasText(large));

  memo.SetText("short");
  // A short text is taken in within SetText itself. The turns of the event loop that follow give a
  // slice of the large text, if one were still due, the chance to arrive and spoil it.
  EXPECT_TRUE(MemoSettled(memo));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(edit->toPlainText(), "short") << "the large text's rest came after the new text";

  memo.SetText(large);
  Settle(memo);
  // One more than the number of lines: the text ends with a break, which leaves an empty last
  // paragraph.
  EXPECT_EQ(edit->document()->blockCount(), 80'001);
  EXPECT_EQ(edit->verticalScrollBar()->value(), 0) << "shown from its top";

  // An edit while the text comes in: the memo gives back the edit and the whole rest.
  memo.SetText(large);
  // The edit comes while most of the text is still outside the editor, so the memo can neither
  // give back the text as set nor the editor's contents alone. No Settle stands between, yet the
  // memo must count as settled once its text has been read.
  edit->moveCursor(QTextCursor::Start);
  QTest::keyClick(edit, Qt::Key_Z);
  EXPECT_TRUE(memo.Text() == "z" + large);
  EXPECT_TRUE(MemoSettled(memo));
}

// A tab behind another takes a large text in once it is shown: until then
// its editor holds no copy of it, and the memo gives the text back whole.
TEST_F(QtWindow, ATabBehindAnotherTakesALargeTextInOnceShown) {
  PinAnsiCodePage(CP_UTF8);
  Window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  auto* tabs = Widget<QTabWidget>(form->PageControl1);
  auto* front = Widget<QPlainTextEdit>(form->Memo4);
  auto* behind = Widget<QPlainTextEdit>(form->Memo7);
  // The parent widget of a memo's editor is its tab sheet, which is what the tab widget switches
  // by.
  tabs->setCurrentWidget(front->parentWidget());
  const std::string large = Repeat("one line of a large text\r\n", 80'000);  // 2 MB
  form->Memo4->SetText(large);
  form->Memo7->SetText(large);
  Settle(*form->Memo4);
  // The front memo has settled by now. These further turns would let the one behind fill as well
  // if being hidden did not hold it back; when full it would count 2,000,001 characters.
  for (int i = 0; i < 100; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(front->document()->blockCount(), 80'001);
  EXPECT_LT(behind->document()->characterCount(), 100'000) << "filled behind the tab in front";
  EXPECT_TRUE(form->Memo7->Text() == large);
  EXPECT_TRUE(form->Memo7->HasText(large));

  tabs->setCurrentWidget(behind->parentWidget());
  Settle(*form->Memo7);
  EXPECT_EQ(behind->document()->blockCount(), 80'001);
  EXPECT_EQ(behind->verticalScrollBar()->value(), 0) << "shown from its top";
  EXPECT_TRUE(form->Memo7->Text() == large);
}

// A cycle leaves a tab whose new text is the one it shows as it is, scroll
// position and selection included; a tab whose text changed below its view
// takes the change and stays where its reader is.
TEST_F(QtWindow, ACycleLeavesATabThatShowsItsNewTextAsItIsAndAChangedOneWhereItsReaderIs) {
  PinAnsiCodePage(CP_UTF8);
  std::u16string body, root = u"<html>";
  for (int i = 0; i < 300; ++i) body += u"line " + std::u16string(1, char16_t(u'a' + i % 26)) + u"\r\n";
  for (int i = 0; i < 300; ++i) root += u"<p>row</p>\n";
  auto document = MakeDocument(body, u"<p>body</p>");
  document->all = Make<FakeElementCollection>();
  auto rootElement = Make<FakeElement>(u"HTML", root + u"</html>");
  document->all->Add(rootElement);
  FakePage page = MakePage(document);
  const HWND top = desktop.AddTopLevel("Scrolled Page");
  desktop.Serve(desktop.AddChain(
                    top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"}),
                page.document.Get());
  desktop.SetForeground(top);
  Window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  form->Timer1Timer(form->Timer1);

  // The reader scrolls two tabs down and selects a word in one.
  auto* tabs = Widget<QTabWidget>(form->PageControl1);
  auto* txt = Widget<QPlainTextEdit>(form->Memo4);
  auto* src3 = Widget<QPlainTextEdit>(form->Memo7);
  for (QPlainTextEdit* edit : {txt, src3}) {
    tabs->setCurrentWidget(edit->parentWidget());
    QCoreApplication::processEvents();
    // A scroll bar clamps its value to its maximum, so without enough lines the position 100 set
    // next would be a smaller one and the checks at the end would compare the wrong thing.
    ASSERT_GT(edit->verticalScrollBar()->maximum(), 100);
    edit->verticalScrollBar()->setValue(100);
  }
  QTextCursor selection = txt->textCursor();
  selection.setPosition(200);
  selection.setPosition(204, QTextCursor::KeepAnchor);
  txt->setTextCursor(selection);
  // Setting the cursor scrolls the editor to make it visible, so the position has to be set again
  // after the selection.
  txt->verticalScrollBar()->setValue(100);
  const QString selected = txt->textCursor().selectedText();

  std::u16string changed = u"<html>";
  // Only row 250 differs, well below the view that starts at 100. The page's body is left alone,
  // so the txt tab gets the very text it shows while src3 gets a changed one.
  for (int i = 0; i < 300; ++i) changed += i == 250 ? u"<p>changed</p>\n" : u"<p>row</p>\n";
  rootElement->outerHTML = changed + u"</html>";
  form->Timer1Timer(form->Timer1);

  EXPECT_EQ(txt->verticalScrollBar()->value(), 100);
  EXPECT_EQ(txt->textCursor().selectedText(), selected);
  EXPECT_EQ(form->Memo7->Text(),
            WideToAnsi(WideView(reinterpret_cast<const WCHAR*>(changed.data()), changed.size())) + "</html>");
  EXPECT_EQ(src3->verticalScrollBar()->value(), 100);
}

// ---- A tab that changes only where its text changed

// Numbered lines, "line 000" on.
std::vector<std::string> NumberedLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back("line " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  // The break is put before a line once there is text, so the result has none at its end. For the
  // same reason the first line must not be empty: the break after it would be left out.
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

// One change to a text of 300 numbered lines, and what the reader must still see after it. The
// change edits the list of lines, which is then joined again.
struct KeptView {
  const char* name;
  int top;  // the line first shown before the change; -1: scrolled to the very end
  std::function<void(std::vector<std::string>&)> change;
  const char* selectFrom;  // the selection before: from the start of this line's text ...
  const char* selectTo;    // ... to the end of this one's
  const char* wantTop;     // the line first shown after; nullptr: at the top or end as before
  const char* wantSelected;
};

void PrintTo(const KeptView& c, std::ostream* os) { *os << c.name; }

class QtMemoKeptView : public QtWindow, public ::testing::WithParamInterface<KeptView> {};

// The first visible line, the selection and a view at the top or the end stay
// put while the text changes elsewhere; the text is the one given.
TEST_P(QtMemoKeptView, KeepsWhatTheReaderSees) {
  const KeptView& c = GetParam();
  PinAnsiCodePage(CP_UTF8);
  Window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  Widget<QTabWidget>(form->PageControl1)->setCurrentWidget(QtWidget(*form->TabSheet1));
  TMemo& memo = *form->Memo4;
  auto* edit = Widget<QPlainTextEdit>(&memo);
  std::vector<std::string> lines = NumberedLines(300);
  memo.SetText(Joined(lines));
  QCoreApplication::processEvents();
  // The selection is made by searching for the two lines' text, not by position, so a case can
  // name its lines and need not count characters.
  QTextCursor selection(edit->document());
  selection.setPosition(edit->document()->find(c.selectFrom).selectionStart());
  selection.setPosition(edit->document()->find(c.selectTo).selectionEnd(), QTextCursor::KeepAnchor);
  edit->setTextCursor(selection);
  QScrollBar* bar = edit->verticalScrollBar();
  // Set after the selection, since setting the cursor may scroll. The check that follows makes
  // sure the position was reached and not clamped.
  bar->setValue(c.top < 0 ? bar->maximum() : c.top);
  ASSERT_EQ(bar->value(), c.top < 0 ? bar->maximum() : c.top);

  c.change(lines);
  const std::string after = Joined(lines);
  // UpdateText, unlike SetText, is to change the shown text in place, which is what lets scroll
  // position and selection survive.
  memo.UpdateText(after);
  QCoreApplication::processEvents();

  EXPECT_EQ(memo.Text(), after);
  EXPECT_EQ(edit->toPlainText().toStdString(),
            std::string(QString::fromStdString(after).replace("\r\n", "\n").toStdString()));
  if (c.wantTop)
    EXPECT_EQ(edit->cursorForPosition(QPoint(0, 0)).block().text(), c.wantTop);
  else if (c.top == 0)
    EXPECT_EQ(bar->value(), 0) << "at the top";
  else
    EXPECT_EQ(bar->value(), bar->maximum()) << "at the end";
  // Qt separates the lines of a selected text with the paragraph separator character instead of
  // LF.
  QString selected = edit->textCursor().selectedText();
  EXPECT_EQ(selected.replace(QChar::ParagraphSeparator, u'\n'), c.wantSelected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Changes, QtMemoKeptView,
    ::testing::Values(
        KeptView{"AboveTheFirstVisibleLine", 100,
                 [](auto& l) { l[20] += " grown"; l.insert(l.begin() + 30, {"new a", "new b"}); },
                 "line 150", "line 150", "line 100", "line 150"},
        KeptView{"BelowIt", 100,
                 [](auto& l) { l[250] = "changed"; l.erase(l.begin() + 260, l.begin() + 270); },
                 "line 050", "line 050", "line 100", "line 050"},
        KeptView{"OfTheFirstVisibleLineItself", 100,
                 [](auto& l) { l[100] = "line 100 rewritten"; },
                 "line 099", "line 099", "line 100 rewritten", "line 099"},
        KeptView{"AroundTheFirstVisibleLine", 100,
                 [](auto& l) { l[90] = "x"; l[110] = "y"; l.insert(l.begin() + 95, "z"); },
                 "line 200", "line 200", "line 100", "line 200"},
        KeptView{"OnBothSidesOfTheViewAndTheSelection", 100,
                 [](auto& l) { l[10] += " grown"; l[250] = "changed"; },
                 "line 120", "line 120", "line 100", "line 120"},
        KeptView{"TooManyToTellApartAroundTheFirstVisibleLine", 100,
                 [](auto& l) { for (int i = 30; i <= 170; i += 2) if (i != 100) l[std::size_t(i)] += "!"; },
                 "line 250", "line 250", "line 100", "line 250"},
        KeptView{"AcrossTheSelection", 100,
                 [](auto& l) { l[102] = "line 102 rewritten"; },
                 "line 101", "line 103", "line 100", "line 101\nline 102 rewritten\nline 103"},
        KeptView{"AtTheTop", 0,
                 [](auto& l) { l[0] = "a new title"; l.insert(l.begin() + 1, {"one", "two", "three"}); },
                 "line 010", "line 010", nullptr, "line 010"},
        KeptView{"AtTheEndAsTextGrowsThere", -1,
                 [](auto& l) { for (int i = 300; i < 340; ++i) l.push_back("line " + std::to_string(i)); },
                 "line 010", "line 010", nullptr, "line 010"},
        KeptView{"AtTheEndWhileItsTitleChanges", -1,
                 [](auto& l) { l[0] = "a new title"; },
                 "line 290", "line 290", nullptr, "line 290"},
        KeptView{"ThatShrinksUnderTheView", 250,
                 [](auto& l) { l.resize(120); },
                 "line 010", "line 010", nullptr, "line 010"}),
    [](const ::testing::TestParamInfo<KeptView>& info) { return std::string(info.param.name); });
// clang-format on

struct TextChange {
  const char* name;
  UINT codePage;
  // Both texts are in the bytes of codePage.
  std::string before, after;
};

void PrintTo(const TextChange& c, std::ostream* os) { *os << c.name; }

class QtMemoTextChange : public QtWindow, public ::testing::WithParamInterface<TextChange> {};

// A memo changed in place shows what a memo given the new text whole shows,
// paragraph for paragraph, and gives back the same once typed into.
TEST_P(QtMemoTextChange, ShowsWhatAMemoSetWholeShows) {
  // The memo set whole serves as the reference, so no case spells out its expected display. The
  // hard one is BetweenCrAndLf: its texts agree up to the first CR, so the difference begins
  // inside a line break, and the five paragraphs before become seven.
  const TextChange& c = GetParam();
  PinAnsiCodePage(c.codePage);
  TMemo &changed = *form->Memo4, &whole = *form->Memo5;
  auto *changedEdit = Widget<QPlainTextEdit>(&changed), *wholeEdit = Widget<QPlainTextEdit>(&whole);
  changed.SetText(c.before);
  Settle(changed);
  changed.UpdateText(c.after);
  Settle(changed);
  whole.SetText(c.after);
  Settle(whole);

  EXPECT_TRUE(changed.Text() == c.after);
  const Shown shown = ShownText(*changedEdit);
  EXPECT_TRUE(shown.text == ShownText(*wholeEdit).text) << shown.text.size() << " characters shown";
  EXPECT_LE(shown.longestBlock, 4096);
  // Typing makes both memos build their text from their blocks. A block wrongly marked as going on
  // its paragraph, or wrongly not, then shows as a break too few or too many, even where the text
  // alone looks right.
  for (QPlainTextEdit* edit : {changedEdit, wholeEdit}) {
    edit->moveCursor(QTextCursor::End);
    QTest::keyClick(edit, Qt::Key_Z);
  }
  EXPECT_TRUE(changed.Text() == whole.Text()) << "the display's cuts are where they belong";
}

// At 4096 characters a block at most, this paragraph takes five blocks or more, so a change within
// it has to deal with the cuts too.
const std::string kLongLine = Repeat("word ", 4000);  // 20,000 characters: shown in cut blocks
const std::string kLines = Joined(NumberedLines(50));

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, QtMemoTextChange,
    ::testing::Values(
        TextChange{"InsideALongParagraph", CP_UTF8,
                   kLines + "\r\n" + kLongLine + "\r\n" + kLines,
                   kLines + "\r\n" + kLongLine.substr(0, 9000) + "changed " + kLongLine.substr(9000) + "\r\n" + kLines},
        TextChange{"AfterALongParagraph", CP_UTF8,
                   kLongLine + "\r\n" + kLines + "\r\n" + kLongLine + "\r\nend",
                   kLongLine + "\r\n" + kLines + "\r\ninserted\r\n" + kLongLine + "\r\nend"},
        TextChange{"MakingALongParagraph", CP_UTF8,
                   kLines + "\r\nshort\r\n" + kLines,
                   kLines + "\r\n" + kLongLine + "\r\n" + kLines},
        TextChange{"BetweenCrAndLf", CP_UTF8, "one\r\ntwo\rthree\nfour\r\n", "one\r\rtwo\r\nthree\n\nfour\r\n"},
        TextChange{"AfterAParagraphSeparatorCharacter", CP_UTF8,
                   "one\xe2\x80\xa9two\r\nthree\r\nfour", "one\xe2\x80\xa9two\r\nthree!\r\nfour"},
        TextChange{"InCodePage936", 936,
                   "\xd6\xd0\xce\xc4\r\n\xd6\xd0\r\n\xce\xc4", "\xd6\xd0\xce\xc4\r\n\xce\xc4\xd6\xd0\r\n\xce\xc4"},
        TextChange{"OfTheLastLineAndItsBreak", CP_UTF8, kLines + "\r\nlast\r\n", kLines + "\r\n"},
        TextChange{"OfEverything", CP_UTF8, kLines, "nothing alike"},
        TextChange{"ToEmpty", CP_UTF8, kLines, ""},
        TextChange{"FromEmpty", CP_UTF8, "", kLines}),
    [](const ::testing::TestParamInfo<TextChange>& info) { return std::string(info.param.name); });
// clang-format on

// ---- Find in the tab in front

class QtFind : public QtWindow {
 protected:
  void SetUp() override {
    QtWindow::SetUp();
    PinAnsiCodePage(CP_UTF8);
    lines = NumberedLines(200);
    lines[20] = "a Word here";
    lines[120] = "another word";
    lines[180] = "a last WORD";
    form->Memo5->SetText(Joined(lines));  // src1, the tab in front
    Window()->show();
    QApplication::setActiveWindow(Window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Window()));
    edit = Widget<QPlainTextEdit>(form->Memo5);
    edit->setFocus();
    bar = Window()->findChild<QFrame*>("find");
    ASSERT_NE(bar, nullptr);
    field = bar->findChild<QLineEdit*>();
    matchCase = bar->findChild<QCheckBox*>();
  }
  // Where the selection starts, as the line it is in and the text selected.
  std::string Found() const {
    return edit->textCursor().block().text().toStdString() + " | " +
           edit->textCursor().selectedText().toStdString();
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Keys go to whatever has the focus at the moment, as a user's would. A shortcut is thus tried
    // from the search field or from the memo, depending on what the test did before.
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  }

  std::vector<std::string> lines;
  QPlainTextEdit* edit = nullptr;
  QFrame* bar = nullptr;
  QLineEdit* field = nullptr;
  QCheckBox* matchCase = nullptr;
};

TEST_F(QtFind, CtrlFOpensAFieldOverTheTabInFrontAndEscClosesIt) {
  Key(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(field->hasFocus());
  // The memo lies several parents deep, so its rectangle is first mapped to the window's
  // coordinates for the comparison with the bar's.
  EXPECT_TRUE(QRect(edit->mapTo(Window(), QPoint(0, 0)), edit->size()).contains(bar->geometry()))
      << "over the tab's memo";
  Key(Qt::Key_Escape);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(edit->hasFocus()) << "back to the tab";
}

TEST_F(QtFind, FindsNextAndPreviousWrappingAtTheEndsCaseIgnoredUnlessAsked) {
  Key(Qt::Key_F, Qt::ControlModifier);
  QTest::keyClicks(field, "word");
  // clang-format off
  const struct { Qt::Key key; Qt::KeyboardModifiers modifiers; const char* found; } steps[] = {
      {Qt::Key_Return, Qt::NoModifier, "a Word here | Word"},
      {Qt::Key_F3, Qt::NoModifier, "another word | word"},
      {Qt::Key_F3, Qt::NoModifier, "a last WORD | WORD"},
      {Qt::Key_F3, Qt::NoModifier, "a Word here | Word"},       // from the end on at the top
      {Qt::Key_F3, Qt::ShiftModifier, "a last WORD | WORD"},    // and back
      {Qt::Key_Return, Qt::ShiftModifier, "another word | word"},
  };
  // clang-format on
  for (const auto& step : steps) {
    // Return and F3 both go on to the next match and Shift turns either round. The matches run 20,
    // 120, 180, then wrap to 20; back from there wraps to 180, and then comes 120.
    Key(step.key, step.modifiers);
    EXPECT_EQ(Found(), step.found);
  }
  matchCase->setChecked(true);
  field->setFocus();
  Key(Qt::Key_F3);
  EXPECT_EQ(Found(), "another word | word") << "with case, the one place that matches";
  field->setText("Nowhere");
  Key(Qt::Key_Return);
  EXPECT_EQ(Found(), "another word | word") << "nothing found leaves the selection";
  EXPECT_NE(field->palette().color(QPalette::Base), edit->palette().color(QPalette::Base)) << "and says so";
}

// A cycle's change elsewhere keeps what was found, and the timer runs on.
TEST_F(QtFind, ACycleChangingTheTextElsewhereKeepsTheFoundSelection) {
  // Sets the caption to stop with the timer running, the state in which the change below would
  // arrive in use.
  Button()->click();  // capturing
  Key(Qt::Key_F, Qt::ControlModifier);
  QTest::keyClicks(field, "another");
  Key(Qt::Key_Return);
  ASSERT_EQ(Found(), "another word | another");
  lines[0] = "a new title";
  lines[150] = "changed below";
  form->Memo5->UpdateText(Joined(lines));
  EXPECT_EQ(Found(), "another word | another");
  EXPECT_TRUE(Timer()->isActive());
  EXPECT_TRUE(bar->isVisible());
}

TEST_F(QtWindow, ComponentsFreedBeforeTheFormLeaveNoDanglingWidgets) {
  Window()->show();
  delete form->Memo5;
  delete form->Button1;
  // The form's members would otherwise still point at freed components.
  form->Memo5 = nullptr;
  form->Button1 = nullptr;
  // Deleting a component must take its widget out of the window at once: of four editors three are
  // left, and no button. The turn of the event loop afterwards delivers anything still queued from
  // when they were there.
  EXPECT_EQ(Window()->findChildren<QPlainTextEdit*>().size(), 3);
  EXPECT_TRUE(Window()->findChildren<QPushButton*>().isEmpty());
  QCoreApplication::processEvents();
  // The form goes in TearDown, with its remaining widgets.
}

// The one test that goes through CreateForm and Run, as the program does.
TEST(QtApplication, RunShowsTheWindowAndEndsWhenItClosesOnceTheCycleInProgressEnds) {
  FakeDesktop desktop;
  Application->CreateForm(Form1);
  QWidget* window = QtWidget(*Form1);
  bool shownWhileRunning = false, cycleEnded = false, timedOut = false;
  TTimer cycle(nullptr);
  cycle.SetInterval(10);
  cycle.SetOnTimer([&](TObject*) {
    // Switched off first, so that the ProcessMessages call below cannot enter this handler a
    // second time.
    cycle.SetEnabled(false);
    shownWhileRunning = window->isVisible();
    // Queued so that the close happens inside ProcessMessages, in the middle of the handler. The
    // line that sets cycleEnded then shows that the handler still ran to its end before Run
    // returned.
    QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    Application->ProcessMessages();  // the window closes here
    EXPECT_FALSE(window->isVisible());
    cycleEnded = true;
  });
  // A limit for the case that closing the window does not end Run: the test then fails instead of
  // hanging.
  QTimer::singleShot(10000, [&] {
    timedOut = true;
    QCoreApplication::quit();
  });
  Application->Run();
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(shownWhileRunning);
  EXPECT_TRUE(cycleEnded);
  delete Form1;
  Form1 = nullptr;
}

// A timer of the test's own, with a short interval.
class QtTimerTest : public ::testing::Test {
 protected:
  // The timer runs from here on; no test has to enable it first. Each tick is counted before
  // onTick is called, so a handler that throws is counted too.
  void SetUp() override {
    timer->SetInterval(10);
    timer->SetOnTimer([this](TObject*) {
      ++ticks;
      if (onTick) onTick();
    });
  }
  std::unique_ptr<TTimer> timer = std::make_unique<TTimer>(nullptr);
  int ticks = 0;
  std::function<void()> onTick;
};

TEST_F(QtTimerTest, TicksArriveOnlyWhenMessagesAreDispatched) {
  // Three intervals of 10 ms fit into these 30, but missed ticks do not pile up: the dispatch that
  // follows delivers one.
  Busy(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks, 0) << "a busy thread sees no tick";
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 1) << "the interval that ended while busy is handled at the next dispatch";
}

TEST_F(QtTimerTest, NoTickFollowsDisablingEvenWhenTheIntervalHadEnded) {
  // The interval is over before the timer is disabled, so a tick is due at that point and has to
  // be dropped, not delivered late.
  Busy(std::chrono::milliseconds(30));
  timer->SetEnabled(false);
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(QtTimer(*timer)->isActive());
}

TEST_F(QtTimerTest, ATickHandlerThatReEnablesItsTimerGetsANestedTick) {
  int depth = 0, deepest = 0;
  onTick = [&] {
    timer->SetEnabled(false);
    ++depth;
    deepest = std::max(deepest, depth);
    // Only the outer tick enables the timer again, waits until the next one is due and dispatches
    // it from within the handler. The inner tick runs at depth 2 and leaves the timer off, so
    // there are two ticks in all. Without this condition the nesting would go on without end.
    if (depth == 1) {
      timer->SetEnabled(true);
      Busy(std::chrono::milliseconds(30));
      Application->ProcessMessages();
    }
    --depth;
  };
  Busy(std::chrono::milliseconds(30));
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(deepest, 2);
}

TEST_F(QtTimerTest, AnExceptionFromAHandlerIsReportedAndStopsAtTheEventLoop) {
  auto button = std::make_unique<TButton>(nullptr);
  button->SetOnClick([](TObject*) { throw std::runtime_error("the click failed"); });
  onTick = [] { throw std::runtime_error("the tick failed"); };

  // Captures what the handlers' failures write to standard error. GetCapturedStderr both returns
  // the report and ends the capture, so nothing between the two may leave the test early.
  testing::internal::CaptureStderr();
  Busy(std::chrono::milliseconds(30));
  Application->ProcessMessages();
  // Unlike the tick, this handler runs directly inside the click() call. If its exception got
  // through, the checks below would not be reached.
  Widget<QPushButton>(button.get())->click();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ticks, 1);
  EXPECT_NE(report.find("the tick failed"), std::string::npos) << report;
  EXPECT_NE(report.find("the click failed"), std::string::npos) << report;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin when the application object is created, so this has to be set
  // before that. The tests then need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  // Comes after InitGoogleTest, which has taken its own flags out of argv by then, and lives until
  // main returns, so it outlasts every test.
  TVclUnits units(argc, argv);
  Application->Initialize();
  return RUN_ALL_TESTS();
}
