// The message pump the frame walk runs once per frame. The component layer
// installs its application's ProcessMessages here, so the page access code
// reaches the message loop without depending on the window toolkit.
#pragma once

using MessagePumpProc = void (*)();

void SetMessagePump(MessagePumpProc pump);
// Dispatches every waiting message, then returns; does nothing before a pump is set.
void ProcessMessages();

// What a wait for another process's answer runs now and then, so that the
// window repaints and takes clicks meanwhile, as a call into another
// apartment does on Windows. Unlike ProcessMessages, a timer's tick that
// comes meanwhile is dropped: the reader in the middle of its wait is that
// timer's handler.
void SetWaitPump(MessagePumpProc pump);
void ProcessMessagesWhileWaiting();
