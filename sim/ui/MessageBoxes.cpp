/*
 * Looks up top-level windows by owning process and exact caption, reads the message out of a box's
 * child controls, and closes it by posting a button command. Finding and counting share one
 * enumeration, whose callback hands its matches back through a state struct. Waiting is done by
 * polling against a tick-count deadline, so the calling thread blocks for about the time it
 * allows.
 */
#include "MessageBoxes.h"

#include <vector>

namespace {

struct CFindState {
    DWORD nProcessId;
    const std::string* pCaption;
    std::vector<HWND> found;
};

// Text beyond 1023 bytes is cut off, and an empty string stands for both no text and no answer.
std::string WindowText(HWND hWindow)
{
    char szText[1024] = {};
    if (GetWindowTextA(hWindow, szText, sizeof(szText)) > 0) {
        return szText;
    }
    // A window of another process may answer only a real WM_GETTEXT.
    DWORD_PTR nCopied = 0;
    // The one-second limit and the abort on a hung window keep one stuck window from blocking the
    // whole search.
    if (SendMessageTimeoutA(hWindow, WM_GETTEXT, sizeof(szText), reinterpret_cast<LPARAM>(szText),
                            SMTO_ABORTIFHUNG, 1000, &nCopied) != 0) {
        return szText;
    }
    return std::string();
}

BOOL CALLBACK CollectWindow(HWND hWindow, LPARAM nState)
{
    CFindState& state = *reinterpret_cast<CFindState*>(nState);
    DWORD nProcessId = 0;
    GetWindowThreadProcessId(hWindow, &nProcessId);
    // The process is compared first, so windows of other processes are never asked for their text.
    if (nProcessId == state.nProcessId && WindowText(hWindow) == *state.pCaption) {
        state.found.push_back(hWindow);
    }
    return TRUE;
}

std::vector<HWND> FindAll(DWORD nProcessId, const std::string& strCaption)
{
    CFindState state{nProcessId, &strCaption, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

BOOL CALLBACK FindStaticText(HWND hChild, LPARAM nText)
{
    char szClass[64] = {};
    GetClassNameA(hChild, szClass, sizeof(szClass));
    if (lstrcmpiA(szClass, "Static") != 0) {
        return TRUE;
    }
    std::string strText = WindowText(hChild);
    if (strText.empty()) {
        return TRUE;  // the icon
    }
    *reinterpret_cast<std::string*>(nText) = strText;
    return FALSE;
}

}  // namespace

HWND FindMessageBox(DWORD nProcessId, const std::string& strCaption, DWORD nMs)
{
    // The search runs before the deadline check, so a limit of 0 still looks once.
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    for (;;) {
        std::vector<HWND> found = FindAll(nProcessId, strCaption);
        if (!found.empty()) {
            return found.front();
        }
        if (GetTickCount64() >= tDeadline) {
            return nullptr;
        }
        Sleep(50);
    }
}

std::string MessageBoxText(HWND hBox)
{
    std::string strText;
    EnumChildWindows(hBox, FindStaticText, reinterpret_cast<LPARAM>(&strText));
    return strText;
}

bool DismissMessageBox(HWND hBox, DWORD nMs)
{
    // Posted rather than sent, so the call does not wait for the box to handle it; the loop below
    // watches for the window to vanish.
    PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    const ULONGLONG tDeadline = GetTickCount64() + nMs;
    while (IsWindow(hBox)) {
        if (GetTickCount64() >= tDeadline) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

int CountMessageBoxes(DWORD nProcessId, const std::string& strCaption)
{
    return static_cast<int>(FindAll(nProcessId, strCaption).size());
}
