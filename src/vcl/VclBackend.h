// What each component backend (qt/, win32/, virtual/) supplies to Vcl.cpp.
// The component classes keep the plain state; the backend mirrors it in its
// toolkit and answers for state the user can change (texts, the front tab).
#pragma once

#include "vcl/Vcl.h"

enum class PeerKind { Form, Panel, PageControl, TabSheet, Memo, Button, Timer };

NativePeer* CreatePeer(TComponent& component, PeerKind kind);
void DestroyPeer(NativePeer* peer);

void PeerSetParent(TControl& control);
void PeerSetBounds(TControl& control);
void PeerSetVisible(TControl& control);
void PeerSetTabOrder(TControl& control);
void PeerBringToFront(TControl& control);

void PeerSetCaption(TControl& control, const UnicodeString& caption);
UnicodeString PeerCaption(const TControl& control);

void PeerSetMemoText(TMemo& memo, AnsiString text);
void PeerUpdateMemoText(TMemo& memo, AnsiString text);
AnsiString PeerMemoText(const TMemo& memo);
bool PeerMemoHasText(const TMemo& memo, const AnsiString& text);
void PeerSetScrollBars(TMemo& memo, TScrollStyle style);
TScrollStyle PeerScrollBars(const TMemo& memo);

void PeerAddPage(TPageControl& control, TTabSheet& page);
void PeerSetActivePage(TPageControl& control, TTabSheet* page);
TTabSheet* PeerActivePage(const TPageControl& control);

void PeerSetBorderStyle(TForm& form);
void PeerSetFormStyle(TForm& form);
void PeerSetFont(TForm& form, const std::string& name, int height);
HWND PeerHandle(TForm& form);
void PeerShow(TForm& form);
void PeerClose(TForm& form);

// Starts a fresh interval (false when the system grants no timer) or stops it.
bool PeerTimerStart(TTimer& timer);
void PeerTimerStop(TTimer& timer);

void BackendStartup(int& argc, char** argv);
void BackendShutdown();
void BackendRun(TForm* mainForm);
void BackendProcessMessages();
