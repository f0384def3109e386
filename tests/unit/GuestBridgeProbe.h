// The unit tests' view of the registry inside a guest bridge: its set and lock, so that a test
// can register records that have no forwarding thread, hold the lock from a thread of its own,
// and remove a record as its forwarding thread would.
#pragma once

#include "common/CriticalSection.h"
#include "guest/GuestBridge.h"
#include "guest/GuestPipe.h"
#include "guest/GuestPipeSet.h"

class CGuestBridgeProbe {
public:
    static CGuestPipeSet& Set(CGuestBridge& bridge) { return bridge.m_set; }
    static CCriticalSection& Lock(CGuestBridge& bridge) { return bridge.m_cs; }
    // What the record's forwarding thread does when its pipe ends: tells the bridge, then
    // destroys the record.
    static void Remove(CGuestBridge& bridge, CGuestPipe* pRecord)
    {
        static_cast<IGuestPipeOwner&>(bridge).OnGuestPipeEnded(*pRecord);
        delete pRecord;
    }
};
