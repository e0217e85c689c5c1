// The Qt component backend: each component is a widget (the timer a QTimer),
// ticks and clicks come through Qt's event loop.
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
  TComponent* component;
  QPointer<QWidget> widget;  // the parent widget may delete it first
  QTimer* timer = nullptr;
  QString caption;           // of a tab sheet, shown by its page control
};

namespace {
std::unique_ptr<QApplication> g_app;

QString ToQString(const UnicodeString& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
UnicodeString FromQString(const QString& s) { return UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size())); }

QWidget* WidgetOf(const TControl* control) { return control && control->Peer() ? control->Peer()->widget.data() : nullptr; }

// An exception that escapes an event handler is reported the way the toolkit
// would, instead of unwinding through Qt's event loop.
template <class Fn>
void Guarded(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarnwick: unexpected error\n");
  }
}

// The page of a tab sheet inside its page control.
QTabWidget* TabsOf(const TControl& sheet) {
  auto& s = static_cast<const TTabSheet&>(sheet);
  return s.PageControl() ? static_cast<QTabWidget*>(WidgetOf(s.PageControl())) : nullptr;
}
}  // namespace

NativePeer* CreatePeer(TComponent& component, PeerKind kind) {
  auto* peer = new NativePeer{kind, &component, {}, nullptr, {}};
  switch (kind) {
    case PeerKind::Form: {
      auto* w = new QWidget(nullptr);
      w->setAttribute(Qt::WA_QuitOnClose, true);
      peer->widget = w;
      break;
    }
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
      peer->widget = new QWidget();
      break;
    case PeerKind::Memo: {
      auto* m = new QPlainTextEdit();
      m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      peer->widget = m;
      break;
    }
    case PeerKind::Button: {
      auto* b = new QPushButton();
      auto* button = static_cast<TButton*>(&component);
      QObject::connect(b, &QPushButton::clicked, [button] { Guarded([button] { button->Click(); }); });
      peer->widget = b;
      break;
    }
    case PeerKind::Timer: {
      peer->timer = new QTimer();
      peer->timer->setTimerType(Qt::PreciseTimer);
      auto* timer = static_cast<TTimer*>(&component);
      QObject::connect(peer->timer, &QTimer::timeout, [timer] { Guarded([timer] { timer->Tick(); }); });
      break;
    }
  }
  return peer;
}

void DestroyPeer(NativePeer* peer) {
  if (!peer) return;
  delete peer->timer;
  delete peer->widget.data();
  delete peer;
}

void PeerSetParent(TControl& control) {
  QWidget* w = WidgetOf(&control);
  if (!w || control.Peer()->kind == PeerKind::TabSheet) return;  // a page belongs to its tab widget
  w->setParent(WidgetOf(control.Parent()));
  w->setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
  if (control.Visible()) w->show();
}

void PeerSetBounds(TControl& control) {
  QWidget* w = WidgetOf(&control);
  if (!w) return;
  if (control.Peer()->kind == PeerKind::Form) {
    w->setFixedSize(control.Width(), control.Height());
    w->move(control.Left(), control.Top());
  } else if (control.Peer()->kind != PeerKind::TabSheet) {
    w->setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
  }
}

void PeerSetVisible(TControl& control) {
  if (QWidget* w = WidgetOf(&control); w && control.Peer()->kind != PeerKind::Form) w->setVisible(control.Visible());
}

void PeerSetTabOrder(TControl&) {}

void PeerBringToFront(TControl& control) {
  if (QWidget* w = WidgetOf(&control)) w->raise();
}

void PeerSetCaption(TControl& control, const UnicodeString& caption) {
  NativePeer* p = control.Peer();
  const QString text = ToQString(caption);
  switch (p->kind) {
    case PeerKind::Form:
      p->widget->setWindowTitle(text);
      break;
    case PeerKind::Button:
      static_cast<QPushButton*>(p->widget.data())->setText(text);
      break;
    case PeerKind::TabSheet:
      p->caption = text;
      if (QTabWidget* tabs = TabsOf(control)) tabs->setTabText(tabs->indexOf(p->widget), text);
      break;
    default:
      p->caption = text;  // a panel's caption is covered by its child
      break;
  }
}

UnicodeString PeerCaption(const TControl& control) {
  const NativePeer* p = control.Peer();
  switch (p->kind) {
    case PeerKind::Form:
      return FromQString(p->widget->windowTitle());
    case PeerKind::Button:
      return FromQString(static_cast<QPushButton*>(p->widget.data())->text());
    default:
      return FromQString(p->caption);
  }
}

void PeerSetMemoText(TMemo& memo, const AnsiString& text) {
  const WideString wide = AnsiToWide(text);
  static_cast<QPlainTextEdit*>(memo.Peer()->widget.data())
      ->setPlainText(QString::fromUtf16(wide.data(), qsizetype(wide.size())));
}

AnsiString PeerMemoText(const TMemo& memo) {
  const QString text = static_cast<QPlainTextEdit*>(memo.Peer()->widget.data())->toPlainText();
  return WideToAnsi(WideView(reinterpret_cast<const WCHAR*>(text.utf16()), std::size_t(text.size())));
}

void PeerSetScrollBars(TMemo& memo, TScrollStyle style) {
  auto* m = static_cast<QPlainTextEdit*>(memo.Peer()->widget.data());
  const bool v = style == ssVertical || style == ssBoth, h = style == ssHorizontal || style == ssBoth;
  m->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  m->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

TScrollStyle PeerScrollBars(const TMemo& memo) {
  auto* m = static_cast<QPlainTextEdit*>(memo.Peer()->widget.data());
  const bool v = m->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
  const bool h = m->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
  return v && h ? ssBoth : v ? ssVertical : h ? ssHorizontal : ssNone;
}

void PeerAddPage(TPageControl& control, TTabSheet& page) {
  auto* tabs = static_cast<QTabWidget*>(WidgetOf(&control));
  tabs->addTab(page.Peer()->widget, page.Peer()->caption);
}

void PeerSetActivePage(TPageControl& control, TTabSheet* page) {
  static_cast<QTabWidget*>(WidgetOf(&control))->setCurrentWidget(WidgetOf(page));
}

TTabSheet* PeerActivePage(const TPageControl& control) {
  QWidget* current = static_cast<QTabWidget*>(WidgetOf(&control))->currentWidget();
  for (TTabSheet* page : control.Pages())
    if (WidgetOf(page) == current) return page;
  return nullptr;
}

void PeerSetBorderStyle(TForm& form) {
  QWidget* w = WidgetOf(&form);
  if (form.BorderStyle() != bsDialog) return;
  // A fixed dialog: caption and close box only.
  w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                    Qt::WindowCloseButtonHint | (w->windowFlags() & Qt::WindowStaysOnTopHint));
}

void PeerSetFormStyle(TForm& form) {
  WidgetOf(&form)->setWindowFlag(Qt::WindowStaysOnTopHint, form.FormStyle() == fsStayOnTop);
}

void PeerSetFont(TForm& form, const std::string& name, int height) {
  QFont font(QString::fromStdString(name));
  font.setPixelSize(height);
  WidgetOf(&form)->setFont(font);
}

HWND PeerHandle(TForm& form) { return reinterpret_cast<HWND>(WidgetOf(&form)->winId()); }
void PeerShow(TForm& form) { WidgetOf(&form)->show(); }
void PeerClose(TForm& form) { WidgetOf(&form)->close(); }

bool PeerTimerStart(TTimer& timer) {
  timer.Peer()->timer->start(int(timer.Interval()));
  return timer.Peer()->timer->isActive();
}

void PeerTimerStop(TTimer& timer) { timer.Peer()->timer->stop(); }

void BackendStartup(int& argc, char** argv) {
  // The window's font has no glyphs for the Chinese captions on Linux.
  QFont::insertSubstitution("MS Sans Serif", "WenQuanYi Micro Hei");
  g_app = std::make_unique<QApplication>(argc, argv);
}

void BackendShutdown() { g_app.reset(); }

void BackendRun(TForm* mainForm) {
  if (!mainForm) return;
  mainForm->Show();
  QApplication::exec();
}

void BackendProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
