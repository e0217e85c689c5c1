// The Qt component backend: each component is a widget (the timer a QTimer),
// ticks and clicks come through Qt's event loop.
#include "vcl/qt/VclQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/Ansi.h"
#include "vcl/TextChange.h"
#include "vcl/VclBackend.h"

struct NativePeer {
  PeerKind kind;
  // A parent widget deletes its children before their components go, so the
  // pointer may turn null under us.
  QPointer<QWidget> widget;
  std::unique_ptr<QTimer> timer;
  QString caption;  // of a panel (covered by its child) or a tab sheet
};

namespace {
// Not a static object: when Qt or Xlib end the process from inside the event
// loop (the X server went away), no destructor may tear the toolkit down.
QApplication* g_app = nullptr;

QString ToQString(const UnicodeString& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
UnicodeString FromQString(const QString& s) {
  return UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
}

QWidget* WidgetOf(const TControl* control) { return control ? QtWidget(*control) : nullptr; }
template <class W>
W* As(const TControl& control) {
  return static_cast<W*>(QtWidget(control));
}

// An exception that escapes an event handler is reported, as the VCL reports
// it, instead of unwinding through Qt's event loop.
template <class Fn>
void Guarded(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarnwick: unknown error\n");
  }
}

// The page of a tab sheet: the tab widget chooses its size, and the controls
// aligned to its client area follow.
class SheetWidget final : public QWidget {
 public:
  explicit SheetWidget(const TTabSheet& sheet) : sheet_(sheet) {}

 protected:
  void resizeEvent(QResizeEvent*) override {
    for (const TControl* child : sheet_.Children())
      if (QWidget* w = WidgetOf(child); w && child->Align() == alClient) w->setGeometry(rect());
  }

 private:
  const TTabSheet& sheet_;
};

QTabWidget* TabsOf(const TControl& sheet) {
  const TPageControl* pages = static_cast<const TTabSheet&>(sheet).PageControl();
  return pages ? As<QTabWidget>(*pages) : nullptr;
}

// Window flags and sizing follow the border style and the form style
// together, so setting either keeps what the other asked for.
void ApplyFormStyle(TForm& form) {
  QWidget* w = WidgetOf(&form);
  const bool dialog = form.BorderStyle() == bsDialog;
  // A dialog frame has a caption and a close box only.
  Qt::WindowFlags flags = dialog ? Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                                 : Qt::Window;
  flags.setFlag(Qt::WindowStaysOnTopHint, form.FormStyle() == fsStayOnTop);
  if (w->windowFlags() != flags) {
    const bool shown = w->isVisible();
    w->setWindowFlags(flags);  // hides a shown window
    if (shown) w->show();
  }
  const QSize size(form.Width(), form.Height());
  if (dialog) {
    w->setFixedSize(size);
  } else {
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    w->resize(size);
  }
}

// A memo's editor. The editor lays out only the blocks it shows, but each of
// them whole, and a block of megabytes takes seconds to lay out (minutes when
// it has no break opportunity), so a paragraph longer than kBlockChars is cut
// into blocks at break opportunities; those breaks belong to the display
// only. A large text is converted and handed over in slices between turns of
// the event loop; Text() gives the text as set at once.
class MemoEdit final : public QPlainTextEdit {
 public:
  MemoEdit() {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);  // a memo does not take tabs by default
  }
  ~MemoEdit() override {
    Waiting().erase(std::remove(Waiting().begin(), Waiting().end(), this), Waiting().end());
  }
  MemoEdit(const MemoEdit&) = delete;
  MemoEdit& operator=(const MemoEdit&) = delete;

  void SetText(AnsiString text) {
    text_ = std::move(text);
    edited_ = false;
    converted_ = 0;
    run_ = 0;
    carry_.clear();
    utf8_ = AnsiToWide("\xc3\xa9") == WideString(1, 0xe9);
    document()->setUndoRedoEnabled(false);  // also drops what the user could undo
    document()->clear();
    document()->setModified(false);
    cutBlocks_ = 0;
    feeding_ = true;
    if (text_.size() <= kSliceBytes) {
      Feed(-1);
      return;
    }
    if (std::find(Waiting().begin(), Waiting().end(), this) == Waiting().end()) Waiting().push_back(this);
    ArmTurn();
  }

  // Replaces the paragraphs that differ, in one edit: the editor's cursor and
  // selection move with the text around them, and the view is put back on
  // the line it showed. A text the user edited is set whole, as is a change
  // too large to make between two turns of the event loop.
  void UpdateText(AnsiString text) {
    if (Edited() || text_.empty() || text.empty()) return SetText(std::move(text));
    const std::string_view from(text_), to(text);
    if (from == to) return;
    if (feeding_) {
      // Only what has not reached the editor changed: the rest comes in as it would have.
      const auto head = std::mismatch(from.begin(), from.end(), to.begin(), to.end()).first - from.begin();
      if (std::size_t(head) > converted_)
        text_ = std::move(text);
      else
        SetText(std::move(text));
      return;
    }
    const std::vector<TextHunk> hunks = ChangedLines(from, to);
    std::size_t inserted = 0;
    for (const TextHunk& h : hunks) inserted += h.toEnd - h.to;
    if (inserted > kKeptBytes) return SetText(std::move(text));

    // The editor's range of each, display cuts included.
    struct Range {
      int start, end, cutsGone;
      QString text;
    };
    std::vector<Range> ranges;
    int paragraph = 0;
    std::size_t counted = 0;
    for (const TextHunk& h : hunks) {
      paragraph += Breaks(from.substr(counted, h.from - counted));
      counted = h.from;
      const QTextBlock first = Paragraph(paragraph);
      if (!first.isValid()) return SetText(std::move(text));
      int end = first.position(), cutsGone = 0;  // lines only inserted replace none
      if (h.from < h.fromEnd) {
        const int paragraphs = Breaks(from.substr(h.from, h.fromEnd - h.from));
        const bool toEnd = h.fromEnd == from.size();
        QTextBlock after = first.next();
        for (int n = 0; after.isValid(); after = after.next()) {
          if (after.userState() == kCut)
            ++cutsGone;
          else if (++n == paragraphs && !toEnd)
            break;
        }
        if (!toEnd && !after.isValid()) return SetText(std::move(text));
        end = toEnd ? document()->characterCount() - 1 : after.position();
      }
      const WideString wide = AnsiToWide(to.substr(h.to, h.toEnd - h.to));
      ranges.push_back(
          {first.position(), end, cutsGone,
           QString::fromUtf16(reinterpret_cast<const char16_t*>(wide.data()), qsizetype(wide.size()))});
    }

    // What the reader sees: the first visible line, followed through the
    // edits by a cursor of its own unless it is among the lines replaced.
    QScrollBar* const bar = verticalScrollBar();
    const bool atTop = bar->value() == 0, atEnd = !atTop && bar->value() == bar->maximum();
    const QTextBlock top = firstVisibleBlock();
    const int topLine = bar->value() - top.firstLineNumber();
    const QString topText = top.text();
    const int across = horizontalScrollBar()->value();
    QTextCursor topCursor(top);
    const auto topRange = std::find_if(ranges.begin(), ranges.end(), [&top](const Range& r) {
      return top.position() >= r.start && top.position() < r.end;
    });
    const int topOffset = topRange == ranges.end()
                              ? 0
                              : top.blockNumber() - document()->findBlock(topRange->start).blockNumber();
    QTextCursor replacedFrom, replacedTo;  // the new lines in place of the top one's

    text_ = std::move(text);
    document()->setUndoRedoEnabled(false);  // a cycle's change is not the user's to undo
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    // The last first: the ranges before it stay where they are.
    for (std::size_t i = ranges.size(); i-- > 0;) {
      const Range& r = ranges[i];
      cursor.setPosition(r.start);
      cursor.setPosition(r.end, QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
      run_ = 0;
      const int at = cursor.position();
      Insert(cursor, r.text);
      cutBlocks_ -= r.cutsGone;
      if (ranges.begin() + std::ptrdiff_t(i) != topRange) continue;
      replacedFrom = QTextCursor(document());
      replacedFrom.setPosition(at);
      replacedTo = cursor;
    }
    cursor.endEditBlock();
    document()->setModified(false);
    document()->setUndoRedoEnabled(true);

    if (atTop || atEnd) {
      bar->setValue(atTop ? 0 : bar->maximum());
    } else {
      const QTextBlock shown = topRange == ranges.end()
                                   ? topCursor.block()
                                   : Nearest(replacedFrom.blockNumber(), replacedTo.blockNumber(),
                                             replacedFrom.blockNumber() + topOffset, topText);
      bar->setValue(shown.firstLineNumber() + std::clamp(topLine, 0, std::max(0, shown.lineCount() - 1)));
    }
    horizontalScrollBar()->setValue(across);
  }

  // Selects the next (or previous) place of what after (or before) the
  // selection, going on from the other end when there is none.
  bool Find(const QString& what, bool forward, bool matchCase) {
    Feed(-1);  // all of the text
    QTextDocument::FindFlags flags;
    flags.setFlag(QTextDocument::FindBackward, !forward);
    flags.setFlag(QTextDocument::FindCaseSensitively, matchCase);
    QTextCursor found = document()->find(what, textCursor(), flags);
    if (found.isNull()) found = document()->find(what, forward ? 0 : document()->characterCount() - 1, flags);
    if (found.isNull()) return false;
    setTextCursor(found);
    ensureCursorVisible();
    return true;
  }

  AnsiString Text() { return Edited() ? Shown() : text_; }
  bool HasText(const AnsiString& text) { return Edited() ? Shown() == text : text_ == text; }

  bool Settled() const { return !feeding_; }

 protected:
  void showEvent(QShowEvent* event) override {
    QPlainTextEdit::showEvent(event);
    if (feeding_) ArmTurn();
  }

 private:
  bool Edited() {
    edited_ = edited_ || document()->isModified();
    return edited_;
  }

  // On a tab behind another of a shown window: the text goes in once the tab
  // is shown, so that tabs nobody looks at hold no second copy of it.
  bool Behind() const { return !isVisible() && window()->isVisible(); }

  // What the user's edits left.
  AnsiString Shown() {
    Feed(-1);
    // Paragraphs end with CR LF, as in a Windows edit control; the display's own cuts add nothing.
    QString shown;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
      if (b != document()->begin() && b.userState() != kCut) shown += QStringLiteral("\r\n");
      shown += b.text();
    }
    return WideToAnsi(WideView(reinterpret_cast<const WCHAR*>(shown.utf16()), std::size_t(shown.size())));
  }

  static constexpr qsizetype kBlockChars = 4096;
  static constexpr std::size_t kSliceBytes = 64 * 1024;
  static constexpr std::size_t kKeptBytes = 8 * kSliceBytes;  // a change inserted at once
  static constexpr int kTurnMs = 15;  // of work for all memos between two turns of the event loop
  static constexpr int kCut = 1;      // the user state of a block that goes on its paragraph

  // The memos whose text is not all in yet. They share one budget a turn, the
  // ones in view first; a turn's timer fires after the events already waiting.
  static std::vector<MemoEdit*>& Waiting() {
    static std::vector<MemoEdit*> waiting;
    return waiting;
  }
  static void ArmTurn() {
    static QPointer<QTimer> turn;
    if (!turn) {
      turn = new QTimer(QCoreApplication::instance());
      turn->setSingleShot(true);
      QObject::connect(turn, &QTimer::timeout, [] {
        QElapsedTimer clock;
        clock.start();
        std::vector<MemoEdit*> memos = Waiting();
        std::stable_partition(memos.begin(), memos.end(), [](MemoEdit* m) { return m->isVisible(); });
        for (MemoEdit* m : memos) {
          const int left = kTurnMs - int(clock.elapsed());
          if (left <= 0) break;
          if (!m->Behind()) m->Feed(left);
        }
        const auto& waiting = Waiting();
        if (std::any_of(waiting.begin(), waiting.end(), [](MemoEdit* m) { return !m->Behind(); })) ArmTurn();
      });
    }
    turn->start(0);
  }

  // Converts and inserts slices until the text is in or budgetMs have passed (-1: no limit).
  void Feed(int budgetMs) {
    if (!feeding_) return;
    QElapsedTimer clock;
    clock.start();
    // The user's edits count as edits; ours below do not.
    edited_ = edited_ || document()->isModified();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    while (converted_ < text_.size()) {
      const std::size_t end = SliceEnd();
      const WideString wide = AnsiToWide(std::string_view(text_).substr(converted_, end - converted_));
      converted_ = end;
      QString chunk =
          carry_ + QString::fromUtf16(reinterpret_cast<const char16_t*>(wide.data()), qsizetype(wide.size()));
      carry_.clear();
      // A CR that may be the first half of CR LF waits for the next slice.
      if (converted_ < text_.size() && chunk.endsWith(QChar(u'\r'))) {
        chunk.chop(1);
        carry_ = QStringLiteral("\r");
      }
      const bool first = document()->isEmpty();
      Insert(cursor, chunk);
      // The editor's own cursor moved with the first text put in front of it: back to the top.
      if (first) setTextCursor(QTextCursor(document()));
      if (budgetMs >= 0 && clock.elapsed() >= budgetMs) break;
    }
    document()->setModified(edited_);
    if (converted_ < text_.size()) return;
    feeding_ = false;
    Waiting().erase(std::remove(Waiting().begin(), Waiting().end(), this), Waiting().end());
    document()->setUndoRedoEnabled(true);
  }

  // The line breaks in bytes of the text as the editor counts them: a CR LF,
  // a lone CR or LF, and in UTF-8 the characters that also end a block.
  int Breaks(std::string_view bytes) const {
    int breaks = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c > '\r' && c < 0xe2) continue;
      if (c == '\n' || (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')))
        ++breaks;
      else if (utf8_ && (bytes.substr(i, 3) == "\xe2\x80\xa9" || bytes.substr(i, 3) == "\xef\xb7\x90" ||
                         bytes.substr(i, 3) == "\xef\xb7\x91"))
        ++breaks;
    }
    return breaks;
  }

  // The first block of a paragraph.
  QTextBlock Paragraph(int paragraph) const {
    if (cutBlocks_ == 0) return document()->findBlockByNumber(paragraph);
    QTextBlock b = document()->begin();
    for (int n = 0; b.isValid(); b = b.next())
      if (b.userState() != kCut && n++ == paragraph) break;
    return b;
  }

  // Among blocks [from, to], the one showing text nearest to block near, else near itself (or to).
  QTextBlock Nearest(int from, int to, int near, const QString& text) const {
    near = std::clamp(near, from, to);
    for (int d = 0; near - d >= from || near + d <= to; ++d)
      for (int n : {near - d, near + d})
        if (n >= from && n <= to)
          if (QTextBlock b = document()->findBlockByNumber(n); b.text() == text) return b;
    return document()->findBlockByNumber(near);
  }

  // Where the next slice of bytes ends: on a character boundary in any ANSI
  // code page, for each slice is converted alone.
  std::size_t SliceEnd() const {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const std::size_t limit = converted_ + kSliceBytes;
    if (limit >= text_.size()) return text_.size();
    // After a byte below 0x40 (never the second byte of a double-byte
    // character), or after two bytes below 0x80 (the second is no trail).
    for (std::size_t i = limit; i > converted_ + kSliceBytes / 2; --i)
      if (byte(i - 1) < 0x40 || (byte(i - 1) < 0x80 && byte(i - 2) < 0x80)) return i;
    if (utf8_)
      for (std::size_t i = limit; i > converted_ + kSliceBytes / 2; --i)
        if ((byte(i) & 0xc0) != 0x80) return i;
    return text_.size();  // a double-byte text without one single-byte character: the rest at once
  }

  // Inserts chunk at the cursor, cutting paragraphs that grow past
  // kBlockChars. One edit: the editor then lays out none of the blocks until
  // it shows them.
  void Insert(QTextCursor& cursor, const QString& chunk) {
    QString piece;
    piece.reserve(chunk.size() + chunk.size() / kBlockChars + 1);
    std::vector<int> cuts;  // numbers of the blocks that go on their paragraph
    const int initial = cursor.blockNumber();
    int block = initial;
    qsizetype from = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
      const QChar c = chunk[i];
      // The characters that end a block when inserted.
      if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) ||
          c == QChar(0xfdd1)) {
        run_ = 0;
        if (!(c == u'\r' && i + 1 < chunk.size() && chunk[i + 1] == u'\n')) ++block;
        continue;
      }
      if (++run_ <= kBlockChars) continue;
      const qsizetype cut = CutBefore(chunk, std::max(from, i - kBlockChars / 4), i);
      piece += QStringView(chunk).mid(from, cut - from);
      piece += QChar::ParagraphSeparator;
      cuts.push_back(++block);
      from = cut;
      run_ = i + 1 - cut;
    }
    piece += QStringView(chunk).mid(from);
    cursor.beginEditBlock();
    cursor.insertText(piece);
    cursor.endEditBlock();
    // The blocks made here (and the one the cursor ends in) may carry another block's state.
    auto cut = cuts.begin();
    for (QTextBlock b = document()->findBlockByNumber(initial).next();
         b.isValid() && b.blockNumber() <= cursor.blockNumber(); b = b.next()) {
      const bool isCut = cut != cuts.end() && *cut == b.blockNumber();
      if (isCut) ++cut;
      b.setUserState(isCut ? kCut : -1);
    }
    cutBlocks_ += int(cuts.size());
  }

  // The last place in chunk[from, to] where a line may break, else the last
  // place between two characters, else to.
  static qsizetype CutBefore(const QString& chunk, qsizetype from, qsizetype to) {
    const QString window = chunk.mid(from, to - from);
    for (auto kind : {QTextBoundaryFinder::Line, QTextBoundaryFinder::Grapheme}) {
      QTextBoundaryFinder finder(kind, window);
      finder.toEnd();
      const qsizetype at = finder.toPreviousBoundary();
      if (at > 0) return from + at;
    }
    return to > 0 && chunk[to - 1].isHighSurrogate() ? to - 1 : to;
  }

  AnsiString text_;            // as set: given back until the user edits
  std::size_t converted_ = 0;  // bytes of text_ in the document (or waiting in carry_)
  QString carry_;
  qsizetype run_ = 0;  // characters of the last block
  bool utf8_ = false;  // the ANSI code page is UTF-8
  int cutBlocks_ = 0;  // blocks that go on their paragraph
  bool feeding_ = false;
  bool edited_ = false;
};
// A window's find field: Ctrl+F opens it over the foot of the tab in front;
// Enter and F3 find the next place, Shift+Enter and Shift+F3 the one before,
// wrapping at the ends; Esc closes it. Case counts only with "Aa" on.
class FindBar final : public QFrame {
 public:
  explicit FindBar(QWidget* window) : QFrame(window), window_(window) {
    setObjectName(QStringLiteral("find"));
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    field_->setPlaceholderText(QString::fromUtf16(u"查找"));
    matchCase_->setToolTip(QString::fromUtf16(u"区分大小写"));
    row->addWidget(field_);
    row->addWidget(matchCase_);
    hide();
    QObject::connect(field_, &QLineEdit::returnPressed,
                     [this] { Find(!QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier)); });
    QObject::connect(field_, &QLineEdit::textEdited, [this] { Found(true); });
    const auto shortcut = [](QWidget* on, QKeySequence keys, Qt::ShortcutContext context, auto fn) {
      auto* s = new QShortcut(keys, on);
      s->setContext(context);
      QObject::connect(s, &QShortcut::activated, fn);
    };
    shortcut(window, QKeySequence::Find, Qt::WindowShortcut, [this] { Open(); });
    shortcut(window, QKeySequence(Qt::Key_F3), Qt::WindowShortcut, [this] { Find(true); });
    shortcut(window, QKeySequence(Qt::SHIFT | Qt::Key_F3), Qt::WindowShortcut, [this] { Find(false); });
    shortcut(this, QKeySequence(Qt::Key_Escape), Qt::WidgetWithChildrenShortcut, [this] { Close(); });
  }

 private:
  // The memo of the tab in front: the one the window shows.
  MemoEdit* Front() const {
    for (MemoEdit* memo : window_->findChildren<MemoEdit*>())
      if (memo->isVisible()) return memo;
    return nullptr;
  }

  void Open() {
    MemoEdit* memo = Front();
    if (!memo) return;
    const int height = sizeHint().height();
    const QRect area(memo->mapTo(window_, QPoint(0, 0)), memo->size());
    const int bar = memo->verticalScrollBar()->isVisible() ? memo->verticalScrollBar()->width() : 0;
    setGeometry(area.left() + 1, area.bottom() - height, area.width() - bar - 2, height);
    show();
    raise();
    field_->setFocus();
    field_->selectAll();
  }

  void Close() {
    hide();
    if (MemoEdit* memo = Front()) memo->setFocus();
  }

  void Find(bool forward) {
    MemoEdit* memo = Front();
    if (field_->text().isEmpty() || !memo) return Open();
    Found(memo->Find(field_->text(), forward, matchCase_->isChecked()));
  }

  // A field whose text is nowhere in the tab turns red.
  void Found(bool found) {
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Base,
                     found ? window_->palette().color(QPalette::Base) : QColor(255, 200, 200));
    field_->setPalette(palette);
  }

  QWidget* window_;
  QLineEdit* field_ = new QLineEdit(this);
  QCheckBox* matchCase_ = new QCheckBox(QStringLiteral("Aa"), this);
};

}  // namespace

QWidget* QtWidget(const TControl& control) {
  return control.Peer() ? control.Peer()->widget.data() : nullptr;
}
QTimer* QtTimer(const TTimer& timer) { return timer.Peer() ? timer.Peer()->timer.get() : nullptr; }
bool MemoSettled(const TMemo& memo) { return As<MemoEdit>(memo)->Settled(); }

NativePeer* CreatePeer(TComponent& component, PeerKind kind) {
  auto* peer = new NativePeer{kind, {}, {}, {}};
  switch (kind) {
    case PeerKind::Form:
      peer->widget = new QWidget();
      new FindBar(peer->widget);
      break;
    case PeerKind::Panel: {
      auto* f = new QFrame();
      f->setFrameStyle(QFrame::Panel | QFrame::Raised);
      f->setLineWidth(1);
      peer->widget = f;
      break;
    }
    case PeerKind::PageControl:
      peer->widget = new QTabWidget();
      break;
    case PeerKind::TabSheet:
      peer->widget = new SheetWidget(static_cast<TTabSheet&>(component));
      break;
    case PeerKind::Memo:
      peer->widget = new MemoEdit();
      break;
    case PeerKind::Button: {
      auto* b = new QPushButton();
      b->setAutoDefault(true);  // Enter clicks the focused button, as on Windows
      auto* button = static_cast<TButton*>(&component);
      QObject::connect(b, &QPushButton::clicked, [button] { Guarded([button] { button->Click(); }); });
      peer->widget = b;
      break;
    }
    case PeerKind::Timer: {
      peer->timer = std::make_unique<QTimer>();
      peer->timer->setTimerType(Qt::PreciseTimer);
      auto* timer = static_cast<TTimer*>(&component);
      QObject::connect(peer->timer.get(), &QTimer::timeout, [timer] { Guarded([timer] { timer->Tick(); }); });
      break;
    }
  }
  return peer;
}

void DestroyPeer(NativePeer* peer) {
  if (!peer) return;
  delete peer->widget.data();
  delete peer;
}

void PeerSetParent(TControl& control) {
  QWidget* w = WidgetOf(&control);
  // A tab sheet belongs to its tab widget; a form stays a window.
  if (!w || control.Peer()->kind == PeerKind::TabSheet || control.Peer()->kind == PeerKind::Form) return;
  QWidget* parent = WidgetOf(control.Parent());
  w->setParent(parent);  // hides it; with no parent it would be a window of its own
  w->setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
  if (parent && control.Visible()) w->show();
}

void PeerSetBounds(TControl& control) {
  QWidget* w = WidgetOf(&control);
  if (!w) return;
  switch (control.Peer()->kind) {
    case PeerKind::Form:
      // move() places the frame of a window, as Left and Top do.
      w->move(control.Left(), control.Top());
      ApplyFormStyle(static_cast<TForm&>(control));
      break;
    case PeerKind::TabSheet:
      break;  // a tab sheet fills its page control
    default:
      w->setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
      break;
  }
}

void PeerSetVisible(TControl& control) {
  QWidget* w = WidgetOf(&control);
  if (!w || !w->parentWidget() || control.Peer()->kind == PeerKind::TabSheet) return;
  w->setVisible(control.Visible());
}

// The focus chain follows the order in which the controls were placed, which
// is the description's tab order.
void PeerSetTabOrder(TControl&) {}

void PeerBringToFront(TControl& control) {
  if (QWidget* w = WidgetOf(&control); w && control.Peer()->kind != PeerKind::TabSheet) w->raise();
}

void PeerSetCaption(TControl& control, const UnicodeString& caption) {
  NativePeer* p = control.Peer();
  const QString text = ToQString(caption);
  switch (p->kind) {
    case PeerKind::Form:
      p->widget->setWindowTitle(text);
      break;
    case PeerKind::Button:
      As<QPushButton>(control)->setText(text);
      break;
    case PeerKind::TabSheet:
      p->caption = text;
      if (QTabWidget* tabs = TabsOf(control)) tabs->setTabText(tabs->indexOf(p->widget), text);
      break;
    default:
      p->caption = text;
      break;
  }
}

UnicodeString PeerCaption(const TControl& control) {
  const NativePeer* p = control.Peer();
  switch (p->kind) {
    case PeerKind::Form:
      return FromQString(p->widget->windowTitle());
    case PeerKind::Button:
      return FromQString(As<QPushButton>(control)->text());
    default:
      return FromQString(p->caption);
  }
}

void PeerSetMemoText(TMemo& memo, AnsiString text) { As<MemoEdit>(memo)->SetText(std::move(text)); }
void PeerUpdateMemoText(TMemo& memo, AnsiString text) { As<MemoEdit>(memo)->UpdateText(std::move(text)); }
AnsiString PeerMemoText(const TMemo& memo) { return As<MemoEdit>(memo)->Text(); }
bool PeerMemoHasText(const TMemo& memo, const AnsiString& text) { return As<MemoEdit>(memo)->HasText(text); }

void PeerSetScrollBars(TMemo& memo, TScrollStyle style) {
  auto* m = As<QPlainTextEdit>(memo);
  const bool v = style == ssVertical || style == ssBoth, h = style == ssHorizontal || style == ssBoth;
  m->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  m->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

TScrollStyle PeerScrollBars(const TMemo& memo) {
  const auto* m = As<QPlainTextEdit>(memo);
  const bool v = m->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
  const bool h = m->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
  return v && h ? ssBoth : v ? ssVertical : h ? ssHorizontal : ssNone;
}

void PeerAddPage(TPageControl& control, TTabSheet& page) {
  As<QTabWidget>(control)->addTab(QtWidget(page), page.Peer()->caption);
}

void PeerSetActivePage(TPageControl& control, TTabSheet* page) {
  if (QWidget* w = WidgetOf(page)) As<QTabWidget>(control)->setCurrentWidget(w);
}

TTabSheet* PeerActivePage(const TPageControl& control) {
  const QWidget* current = As<QTabWidget>(control)->currentWidget();
  for (TTabSheet* page : control.Pages())
    if (current && QtWidget(*page) == current) return page;
  return nullptr;
}

void PeerSetBorderStyle(TForm& form) { ApplyFormStyle(form); }
void PeerSetFormStyle(TForm& form) { ApplyFormStyle(form); }

void PeerSetFont(TForm& form, const std::string& name, int height) {
  QFont font(QString::fromStdString(name));
  font.setPixelSize(height);
  WidgetOf(&form)->setFont(font);
}

HWND PeerHandle(TForm& form) { return reinterpret_cast<HWND>(WidgetOf(&form)->winId()); }
void PeerShow(TForm& form) { WidgetOf(&form)->show(); }
void PeerClose(TForm& form) { WidgetOf(&form)->close(); }

bool PeerTimerStart(TTimer& timer) {
  QTimer* t = QtTimer(timer);
  t->start(int(timer.Interval()));
  return t->isActive();
}

void PeerTimerStop(TTimer& timer) { QtTimer(timer)->stop(); }

void BackendStartup(int& argc, char** argv) {
  // The form's font is not here: Latin text takes a Latin face, and Chinese
  // falls back to the CJK one (whose Latin punctuation is full-width).
  QFont::insertSubstitutions("MS Sans Serif",
                             {QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
  g_app = new QApplication(argc, argv);
}

void BackendShutdown() {
  delete g_app;
  g_app = nullptr;
}

void BackendRun(TForm* mainForm) {
  if (!mainForm) return;
  mainForm->Show();
  QApplication::exec();
}

void BackendProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
