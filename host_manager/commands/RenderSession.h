// CRenderSession: the render library that eCmdInitPush starts, the renderer it makes, the window
// that renderer draws into, and everything that reaches the renderer: its commands on channel
// 10000 and the UI's shutdown request for the Android guest. It publishes the four callbacks
// (commands/RenderCallbacks.h) in the shared configuration for the render library to call.
// Used on the receive thread only, and released once that thread has ended.
#pragma once

#include <cstdint>

#include "platform/RenderLib.h"

struct ManagerCommand;

class CRenderSession {
public:
    CRenderSession() = default;
    CRenderSession(const CRenderSession&) = delete;
    CRenderSession& operator=(const CRenderSession&) = delete;
    ~CRenderSession() { Release(); }

    // eCmdInitPush: the UI's rendering settings and the callbacks into the shared configuration,
    // then a new render library and renderer in place of any earlier ones, and the render window.
    // False when the push was ignored (the utilities library had no configuration record): then
    // nothing changed and no GPU description is owed for it.
    bool InitPush(const ManagerCommand& command);
    // eCmdRenderWindow, eCmdRenderSixWords and eCmdRenderTwoWords; without a renderer, a log line.
    void ApplyRendererCommand(const ManagerCommand& command);
    // A UI frame for a guest channel, before it is routed: the UI's shutdown request for the
    // Android guest also reaches the renderer, when there is one.
    void TapUiFrame(uint32_t nChannel, uint32_t nCmd);
    // The renderer, then the render library that made it.
    void Release();

private:
    // Declared in this order so that the renderer always goes before its library.
    CRenderLibPtr m_pRenderLib;
    TMsvcSharedRef<Renderer> m_pRenderer;
    uint32_t m_hRenderWindow = 0;  // eCmdInitPush's window, for eCmdRenderWindow
};
