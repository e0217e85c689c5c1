// The main window: its components, its description and its three handlers.
#pragma once

#include "vcl/Vcl.h"

class TForm1 : public TForm {
 public:
  TPanel* Panel1;
  TPanel* Panel2;
  TPageControl* PageControl1;
  TTabSheet* TabSheet1;
  TMemo* Memo4;
  TTabSheet* TabSheet2;
  TMemo* Memo5;
  TTabSheet* TabSheet3;
  TMemo* Memo6;
  TTabSheet* TabSheet4;
  TMemo* Memo7;
  TTimer* Timer1;
  TButton* Button1;

  explicit TForm1(TComponent* Owner);

  void FormCreate(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void Button1Click(TObject* Sender);
};

extern TForm1* Form1;

// The button's two captions, which also tell whether capturing is on.
inline const UnicodeString kStartCaption = u"开始获取";
inline const UnicodeString kStopCaption = u"停止获取";
