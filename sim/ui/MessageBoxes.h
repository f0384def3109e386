// Finding, reading and dismissing a message box that another process shows. Under Wine with the
// null graphics driver the box is an ordinary window that any process of the prefix can find.
#pragma once

#include <windows.h>

#include <string>

// The first top-level window of the process with exactly this caption, within the time; null if
// none appeared.
HWND FindMessageBox(DWORD nProcessId, const std::string& strCaption, DWORD nMs);
// The box's message: the text of its static control that carries one.
std::string MessageBoxText(HWND hBox);
// Presses OK and waits until the window is gone.
bool DismissMessageBox(HWND hBox, DWORD nMs);
// Top-level windows of the process with this caption right now.
int CountMessageBoxes(DWORD nProcessId, const std::string& strCaption);
