// The message pump the frame walk runs once per frame. The component layer
// installs its application's ProcessMessages here, so the page access code
// reaches the message loop without depending on the window toolkit.
#pragma once

using MessagePumpProc = void (*)();

void SetMessagePump(MessagePumpProc pump);
// Dispatches every waiting message, then returns; does nothing before a pump is set.
void ProcessMessages();
