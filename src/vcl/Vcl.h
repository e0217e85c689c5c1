// The few VCL-like component classes the form needs. One header; each backend
// (qt/, win32/, virtual/) implements the members that touch its toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinApi.h"

using AnsiString = std::string;        // 8-bit text in the ANSI code page
using UnicodeString = std::u16string;  // UTF-16 text

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };

// Owns the components created with it as owner and destroys them, newest first.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  TComponent* Owner() const { return owner_; }

 private:
  TComponent* owner_;
  std::vector<TComponent*> owned_;
};

// Toolkit state of a component; each backend defines it.
struct NativePeer;
struct NativePeerDeleter {
  void operator()(NativePeer* peer) const;
};
using NativePeerPtr = std::unique_ptr<NativePeer, NativePeerDeleter>;

class TWinControl;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* Owner);
  ~TControl() override;

  void SetParent(TWinControl* Parent);
  TWinControl* Parent() const { return parent_; }
  void SetBounds(int Left, int Top, int Width, int Height);
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetAlign(TAlign Align) { align_ = Align; }
  TAlign Align() const { return align_; }
  void SetVisible(bool Visible);
  bool Visible() const { return visible_; }
  void SetTabOrder(int TabOrder);
  int TabOrder() const { return tabOrder_; }
  void BringToFront();
  // The controls whose parent this is, back to front.
  const std::vector<TControl*>& Children() const { return children_; }

  NativePeer* Peer() const { return peer_.get(); }

 protected:
  NativePeerPtr peer_;

 private:
  TWinControl* parent_ = nullptr;
  std::vector<TControl*> children_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAlign align_ = alNone;
  bool visible_ = true;
  int tabOrder_ = -1;
};

class TWinControl : public TControl {
 public:
  using TControl::TControl;
};

class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* Owner);
  void SetCaption(const UnicodeString& Caption);
  UnicodeString Caption() const;
};

class TTabSheet;

class TPageControl : public TWinControl {
 public:
  explicit TPageControl(TComponent* Owner);
  void SetActivePage(TTabSheet* Page);
  TTabSheet* ActivePage() const;
  const std::vector<TTabSheet*>& Pages() const { return pages_; }

 private:
  friend class TTabSheet;
  void AddPage(TTabSheet* Page);
  std::vector<TTabSheet*> pages_;
};

class TTabSheet : public TWinControl {
 public:
  explicit TTabSheet(TComponent* Owner);
  // Adds the sheet as the control's last tab.
  void SetPageControl(TPageControl* PageControl);
  TPageControl* PageControl() const { return pageControl_; }
  void SetCaption(const UnicodeString& Caption);
  UnicodeString Caption() const;

 private:
  TPageControl* pageControl_ = nullptr;
};

class TMemo : public TWinControl {
 public:
  explicit TMemo(TComponent* Owner);
  void Clear();
  void SetText(AnsiString Text);
  // Gives the memo Text by replacing only the lines that differ from what it
  // holds: the first visible line, the caret and a selection outside them stay.
  void UpdateText(AnsiString Text);
  AnsiString Text() const;
  // Whether Text() would give Text, without copying a large text to see.
  bool HasText(const AnsiString& Text) const;
  void SetScrollBars(TScrollStyle ScrollBars);
  TScrollStyle ScrollBars() const;
  bool WordWrap() const { return true; }
};

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* Owner);
  void SetCaption(const UnicodeString& Caption);
  UnicodeString Caption() const;
  void SetOnClick(TNotifyEvent OnClick) { onClick_ = std::move(OnClick); }
  // What a mouse or keyboard click does: runs OnClick.
  void Click();

 private:
  TNotifyEvent onClick_;
};

class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* Owner);
  ~TTimer() override;
  void SetInterval(unsigned Interval);
  unsigned Interval() const { return interval_; }
  // false stops the timer; true when it was false starts a fresh interval;
  // the value it already has changes nothing.
  void SetEnabled(bool Enabled);
  bool Enabled() const { return enabled_; }
  // Attaching a handler to an enabled timer starts it counting.
  void SetOnTimer(TNotifyEvent OnTimer);
  // Delivers one tick; the backend calls it when an interval ends.
  void Tick();

  NativePeer* Peer() const { return peer_.get(); }

 private:
  void Update();
  NativePeerPtr peer_;
  unsigned interval_ = 1000;
  bool enabled_ = true;
  bool running_ = false;
  TNotifyEvent onTimer_;
};

class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* Owner);
  void SetCaption(const UnicodeString& Caption);
  UnicodeString Caption() const;
  void SetPosition(int Left, int Top);
  void SetClientSize(int ClientWidth, int ClientHeight);
  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetBorderStyle(TFormBorderStyle BorderStyle);
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetFormStyle(TFormStyle FormStyle);
  TFormStyle FormStyle() const { return formStyle_; }
  // Font face and character height in pixels.
  void SetFont(const std::string& Name, int Height);
  void SetOnCreate(TNotifyEvent OnCreate) { onCreate_ = std::move(OnCreate); }
  // The native window handle, created on demand.
  HWND Handle();
  void Show();
  void Close();
  void DoCreate();

 private:
  TFormBorderStyle borderStyle_ = bsSizeable;
  TFormStyle formStyle_ = fsNormal;
  TNotifyEvent onCreate_;
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Runs the units' initialisation: the calling thread becomes a
  // single-threaded COM apartment.
  void Initialize();
  // Creates the form, stores it into Reference, runs its OnCreate, and makes
  // the first form created the main form.
  template <class TFormClass>
  void CreateForm(TFormClass*& Reference) {
    auto* form = new TFormClass(this);
    Reference = form;
    form->DoCreate();
    if (!mainForm_) mainForm_ = form;
  }
  // Shows the main form and dispatches messages until it closes.
  void Run();
  // Dispatches every waiting message, then returns.
  void ProcessMessages();
  TForm* MainForm() const { return mainForm_; }
  // Finalises the units: undoes what Initialize did.
  void Finalize();

 private:
  TForm* mainForm_ = nullptr;
  bool comInitialized_ = false;
};

extern TApplication* Application;

// Brings the toolkit up (arguments as main got them) and creates Application;
// the destructor finalises the units and destroys Application.
class TVclUnits {
 public:
  TVclUnits(int& argc, char** argv);
  ~TVclUnits();
  TVclUnits(const TVclUnits&) = delete;
  TVclUnits& operator=(const TVclUnits&) = delete;
};
