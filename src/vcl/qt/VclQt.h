// The Qt objects behind components, for code that must reach the real widgets
// (tests of the window).
#pragma once

#include "vcl/Vcl.h"

class QTimer;
class QWidget;

// The widget of a control (a tab sheet's page widget), or null.
QWidget* QtWidget(const TControl& control);
QTimer* QtTimer(const TTimer& timer);
// Whether the memo's widget shows all of the text last set.
bool MemoSettled(const TMemo& memo);
