// CGuestBridge: the guest pipes that the VM host hands over, and the messages between them and
// the UI. It owns the registry of accepted pipes; each accepted pipe's forwarding thread hands
// the pipe's messages to the bridge, which sends them to the UI side it was given, and UI
// messages for a guest id are routed into that pipe. The Android guest's shutdown exchange
// watches the messages on their way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/CriticalSection.h"
#include "guest/AndroidShutdown.h"
#include "guest/GuestPipeOwner.h"
#include "guest/GuestPipeSet.h"
#include "guest/UiSender.h"
#include "platform/FastPipe.h"

class CGuestBridge final : public IGuestPipeOwner, public IGuestRouter {
public:
    explicit CGuestBridge(IUiSender& ui) : m_ui(ui), m_androidShutdown(*this) {}
    CGuestBridge(const CGuestBridge&) = delete;
    CGuestBridge& operator=(const CGuestBridge&) = delete;

    // Takes pPipe over, or refuses it with GetId as the only call made on it. An accepted pipe
    // is registered before the UI is told of it, and the UI is told before the pipe's first
    // message can be forwarded.
    bool Accept(IFastPipe* pPipe);
    // Refuses every pipe offered from now on, also one whose offer is under way but not yet
    // decided.
    void RefuseNewPipes();
    // Returns once no pipe is registered and no offer is under way, polling every 10 ms. An
    // offer counts from before its first call on the pipe until it is decided, so a host that
    // has stopped the bridge may destroy it once this returns, whatever its other threads were
    // offering meanwhile.
    void WaitPipesClosed() const;
    // Returns once no offer is under way, polling every 10 ms: for teardown, which does not wait
    // for registered pipes.
    void WaitOffersDecided() const;
    size_t Count() const;

    // Sends pMsg into the lowest-addressed registered pipe whose id is the message's channel;
    // true only when that pipe's Send returned true.
    bool Route(const void* pMsg, uint32_t nLength) const override;

    // The shutdown exchange with the Android guest, which sees every forwarded message.
    const CAndroidShutdown& AndroidShutdown() const { return m_androidShutdown; }
    // Whether the guest has answered the shutdown request on its channel 11.
    bool HasShutdownResponse() const { return m_androidShutdown.HasResponse(); }

private:
    friend class CGuestBridgeProbe;  // the unit tests' view of the registry

    enum class EOffer {
        eRegistered,  // in the registry; the caller announces it and lets its thread go
        eRefused,     // no record was made: a refused id, a stopping bridge or no resources
        eStopping,    // the bridge began stopping before the record could be registered
        eNoRoom,      // the registry could not grow
    };
    // Ends an offer counted in m_nOffers, registering pRecord unless the bridge is stopping.
    EOffer DecideOffer(CGuestPipe* pRecord);
    // No pipe registered and no offer under way.
    bool IsSettled() const;

    // IGuestPipeOwner, called on an accepted pipe's forwarding thread. A message goes to the UI
    // with the pipe's id as its channel; an ended pipe is unregistered and closed.
    void OnGuestMessage(int32_t nId, uint8_t* pData, uint32_t nLength) override;
    void OnGuestPipeEnded(CGuestPipe& record) override;

    IUiSender& m_ui;      // the UI side; never sent to while m_cs is held
    CGuestPipeSet m_set;  // guarded by m_cs
    // Guards every insertion into, erasure from, count of and walk over m_set, and the closing
    // of a registered pipe; an offer is decided under it.
    mutable CCriticalSection m_cs;
    // Set once by RefuseNewPipes; Accept looks at it early and again, under m_cs, where it
    // decides.
    std::atomic<bool> m_bStopping{false};
    // Offers under way and not yet decided: counted at their start, ended under m_cs.
    std::atomic<int32_t> m_nOffers{0};
    CAndroidShutdown m_androidShutdown;    // routes through this bridge
};
