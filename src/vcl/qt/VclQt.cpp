// The Qt component backend: each component is a widget (the timer a QTimer),
// ticks and clicks come through Qt's event loop.
#include "vcl/qt/VclQt.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <exception>

#include "platform/Ansi.h"
#include "vcl/VclBackend.h"

struct NativePeer {
  PeerKind kind;
  // A parent widget deletes its children before their components go, so the
  // pointer may turn null under us.
  QPointer<QWidget> widget;
  std::unique_ptr<QTimer> timer;
  QString caption;  // of a panel (covered by its child) or a tab sheet
  AnsiString text;  // a memo's text as last set, given back until the user edits it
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
}  // namespace

QWidget* QtWidget(const TControl& control) {
  return control.Peer() ? control.Peer()->widget.data() : nullptr;
}
QTimer* QtTimer(const TTimer& timer) { return timer.Peer() ? timer.Peer()->timer.get() : nullptr; }

NativePeer* CreatePeer(TComponent& component, PeerKind kind) {
  auto* peer = new NativePeer{kind, {}, {}, {}, {}};
  switch (kind) {
    case PeerKind::Form:
      peer->widget = new QWidget();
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
    case PeerKind::Memo: {
      auto* m = new QPlainTextEdit();
      m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      m->setTabChangesFocus(true);  // a memo does not take tabs by default
      peer->widget = m;
      break;
    }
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

// The editor turns every line break into a paragraph break, so what it shows
// cannot give back the breaks that were set; the text as set is kept and given
// back until the user edits it.
void PeerSetMemoText(TMemo& memo, const AnsiString& text) {
  auto* m = As<QPlainTextEdit>(memo);
  const WideString wide = AnsiToWide(text);
  m->setPlainText(QString::fromUtf16(wide.data(), qsizetype(wide.size())));
  m->document()->setModified(false);
  memo.Peer()->text = text;
}

AnsiString PeerMemoText(const TMemo& memo) {
  const auto* m = As<QPlainTextEdit>(memo);
  if (!m->document()->isModified()) return memo.Peer()->text;
  // Edited: paragraphs end with CR LF, as in a Windows edit control.
  QString shown = m->toPlainText();
  shown.replace(QChar(u'\n'), QStringLiteral("\r\n"));
  return WideToAnsi(WideView(reinterpret_cast<const WCHAR*>(shown.utf16()), std::size_t(shown.size())));
}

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
  // The form's font has no glyphs for the Chinese captions here.
  QFont::insertSubstitution("MS Sans Serif", "WenQuanYi Micro Hei");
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
