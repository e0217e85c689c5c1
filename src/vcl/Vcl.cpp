#include "vcl/Vcl.h"

#include <algorithm>
#include <stdexcept>

#include "platform/MessagePump.h"
#include "vcl/VclBackend.h"

TApplication* Application = nullptr;

// ---- TComponent

TComponent::TComponent(TComponent* Owner) : owner_(Owner) {
  if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
  while (!owned_.empty()) {
    TComponent* last = owned_.back();
    owned_.pop_back();
    last->owner_ = nullptr;
    delete last;
  }
  if (owner_) {
    auto& siblings = owner_->owned_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

// ---- TControl

void NativePeerDeleter::operator()(NativePeer* peer) const { DestroyPeer(peer); }

TControl::TControl(TComponent* Owner) : TComponent(Owner) {}

TControl::~TControl() {
  if (parent_) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  for (TControl* child : children_) child->parent_ = nullptr;
}

void TControl::SetParent(TWinControl* Parent) {
  if (parent_ == Parent) return;
  if (parent_) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  parent_ = Parent;
  if (parent_) parent_->children_.push_back(this);
  PeerSetParent(*this);
}

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
  left_ = Left;
  top_ = Top;
  width_ = Width;
  height_ = Height;
  PeerSetBounds(*this);
}

void TControl::SetVisible(bool Visible) {
  if (visible_ == Visible) return;
  visible_ = Visible;
  PeerSetVisible(*this);
}

void TControl::SetTabOrder(int TabOrder) {
  tabOrder_ = TabOrder;
  PeerSetTabOrder(*this);
}

void TControl::BringToFront() {
  if (parent_) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    siblings.push_back(this);
  }
  PeerBringToFront(*this);
}

// ---- Controls

TPanel::TPanel(TComponent* Owner) : TWinControl(Owner) { peer_.reset(CreatePeer(*this, PeerKind::Panel)); }
void TPanel::SetCaption(const UnicodeString& Caption) { PeerSetCaption(*this, Caption); }
UnicodeString TPanel::Caption() const { return PeerCaption(*this); }

TPageControl::TPageControl(TComponent* Owner) : TWinControl(Owner) {
  peer_.reset(CreatePeer(*this, PeerKind::PageControl));
}
void TPageControl::AddPage(TTabSheet* Page) {
  pages_.push_back(Page);
  PeerAddPage(*this, *Page);
}
void TPageControl::SetActivePage(TTabSheet* Page) { PeerSetActivePage(*this, Page); }
TTabSheet* TPageControl::ActivePage() const { return PeerActivePage(*this); }

TTabSheet::TTabSheet(TComponent* Owner) : TWinControl(Owner) {
  peer_.reset(CreatePeer(*this, PeerKind::TabSheet));
}
void TTabSheet::SetPageControl(TPageControl* PageControl) {
  if (pageControl_) throw std::logic_error("tab sheet already placed");
  pageControl_ = PageControl;
  SetParent(PageControl);
  PageControl->AddPage(this);
}
void TTabSheet::SetCaption(const UnicodeString& Caption) { PeerSetCaption(*this, Caption); }
UnicodeString TTabSheet::Caption() const { return PeerCaption(*this); }

TMemo::TMemo(TComponent* Owner) : TWinControl(Owner) { peer_.reset(CreatePeer(*this, PeerKind::Memo)); }
void TMemo::Clear() { PeerSetMemoText(*this, AnsiString()); }
void TMemo::SetText(AnsiString Text) { PeerSetMemoText(*this, std::move(Text)); }
void TMemo::UpdateText(AnsiString Text) { PeerUpdateMemoText(*this, std::move(Text)); }
AnsiString TMemo::Text() const { return PeerMemoText(*this); }
bool TMemo::HasText(const AnsiString& Text) const { return PeerMemoHasText(*this, Text); }
void TMemo::SetScrollBars(TScrollStyle ScrollBars) { PeerSetScrollBars(*this, ScrollBars); }
TScrollStyle TMemo::ScrollBars() const { return PeerScrollBars(*this); }

TButton::TButton(TComponent* Owner) : TWinControl(Owner) { peer_.reset(CreatePeer(*this, PeerKind::Button)); }
void TButton::SetCaption(const UnicodeString& Caption) { PeerSetCaption(*this, Caption); }
UnicodeString TButton::Caption() const { return PeerCaption(*this); }
void TButton::Click() {
  if (onClick_) onClick_(this);
}

// ---- TTimer

TTimer::TTimer(TComponent* Owner) : TComponent(Owner) { peer_.reset(CreatePeer(*this, PeerKind::Timer)); }

TTimer::~TTimer() {
  if (running_) PeerTimerStop(*this);
}

void TTimer::SetInterval(unsigned Interval) {
  if (interval_ == Interval) return;
  interval_ = Interval;
  if (running_) {
    PeerTimerStop(*this);
    running_ = false;
  }
  Update();
}

void TTimer::SetEnabled(bool Enabled) {
  if (enabled_ == Enabled) return;
  enabled_ = Enabled;
  Update();
}

void TTimer::SetOnTimer(TNotifyEvent OnTimer) {
  onTimer_ = std::move(OnTimer);
  Update();
}

void TTimer::Update() {
  const bool wanted = enabled_ && interval_ != 0 && onTimer_;
  if (wanted == running_) return;
  if (!wanted) {
    PeerTimerStop(*this);
    running_ = false;
    return;
  }
  if (!PeerTimerStart(*this)) throw std::runtime_error("Not enough timers available");
  running_ = true;
}

namespace {
bool g_waiting = false;  // a handler waits for another process: ticks are dropped
}  // namespace

void TTimer::Tick() {
  if (running_ && onTimer_ && !g_waiting) onTimer_(this);
}

// ---- TForm

TForm::TForm(TComponent* Owner) : TWinControl(Owner) { peer_.reset(CreatePeer(*this, PeerKind::Form)); }
void TForm::SetCaption(const UnicodeString& Caption) { PeerSetCaption(*this, Caption); }
UnicodeString TForm::Caption() const { return PeerCaption(*this); }
void TForm::SetPosition(int Left, int Top) { SetBounds(Left, Top, Width(), Height()); }
void TForm::SetClientSize(int ClientWidth, int ClientHeight) {
  SetBounds(Left(), Top(), ClientWidth, ClientHeight);
}
void TForm::SetBorderStyle(TFormBorderStyle BorderStyle) {
  borderStyle_ = BorderStyle;
  PeerSetBorderStyle(*this);
}
void TForm::SetFormStyle(TFormStyle FormStyle) {
  formStyle_ = FormStyle;
  PeerSetFormStyle(*this);
}
void TForm::SetFont(const std::string& Name, int Height) { PeerSetFont(*this, Name, Height); }
HWND TForm::Handle() { return PeerHandle(*this); }
void TForm::Show() { PeerShow(*this); }
void TForm::Close() { PeerClose(*this); }
void TForm::DoCreate() {
  if (onCreate_) onCreate_(this);
}

// ---- TApplication

namespace {
void PumpApplication() {
  if (Application) Application->ProcessMessages();
}

void PumpWhileWaiting() {
  if (!Application || g_waiting) return;
  g_waiting = true;
  struct Leave {
    ~Leave() { g_waiting = false; }
  } leave;
  Application->ProcessMessages();
}
}  // namespace

TApplication::TApplication() : TComponent(nullptr) {
  SetMessagePump(&PumpApplication);
  SetWaitPump(&PumpWhileWaiting);
}

TApplication::~TApplication() {
  SetMessagePump(nullptr);
  SetWaitPump(nullptr);
  Finalize();
}

void TApplication::Initialize() {
  if (!comInitialized_) comInitialized_ = SUCCEEDED(CoInitialize(nullptr));
}

void TApplication::Finalize() {
  if (comInitialized_) {
    comInitialized_ = false;
    CoUninitialize();
  }
}

void TApplication::Run() { BackendRun(mainForm_); }
void TApplication::ProcessMessages() { BackendProcessMessages(); }

// ---- Units

TVclUnits::TVclUnits(int& argc, char** argv) {
  BackendStartup(argc, argv);
  Application = new TApplication();
}

TVclUnits::~TVclUnits() {
  TApplication* app = Application;
  app->Finalize();
  Application = nullptr;
  delete app;
  BackendShutdown();
}
