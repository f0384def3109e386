// What a guest pipe's forwarding thread tells the one that accepted the pipe: each message on its
// way to the UI, and the pipe's end.
#pragma once

#include <cstdint>

class CGuestPipe;

class IGuestPipeOwner {
public:
    // One message of guest pipe nId, at least a channel and a command long; the owner may write
    // into it. Called on the pipe's forwarding thread, one message at a time.
    virtual void OnGuestMessage(int32_t nId, uint8_t* pData, uint32_t nLength) = 0;
    // The pipe has ended: the owner forgets the record and closes its pipe (ClosePipe). The
    // forwarding thread destroys the record right after this returns.
    virtual void OnGuestPipeEnded(CGuestPipe& record) = 0;

protected:
    ~IGuestPipeOwner() = default;
};
