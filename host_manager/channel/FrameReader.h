// The frame reader of the UI channel: the staging block, the header, the length rules and the
// receive array's sizing, apart from any I/O. It is fed the bytes that reads bring and hands out
// whole frames; the channel does the reads where it says. Plain C++, so that it is built into the
// library and natively into a fuzz target from the same file.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/PipeMsg.h"
#include "channel/WinPipeBuf.h"

// What Next found.
enum class EFrameStep {
    Frame,        // one whole message is in the buffer, terminated by its hidden zero byte
    NeedBytes,    // read into Space(), then Commit what arrived
    BadMagic,     // a header without the magic; the stream is out of step for good
    TooLong,      // a length the receive array's signed sizes cannot hold
    OutOfMemory,  // no receive array of the size the length needs
};

class CFrameReader {
public:
    // The staging block: each read takes up to this much of what the pipe holds.
    static constexpr uint32_t kStageSize = 0x10000;

    // Where the next read goes and how much it may take.
    struct CSpace {
        uint8_t* pBytes;
        uint32_t nMax;
    };

    enum class EStage {
        Block,       // the staging block, or the header-sized stage when it cannot be allocated
        HeaderOnly,  // the header-sized stage alone, which reads header and message separately
    };

    explicit CFrameReader(EStage eStage = EStage::Block);
    CFrameReader(const CFrameReader&) = delete;
    CFrameReader& operator=(const CFrameReader&) = delete;

    // The next step with the bytes committed so far. Between a NeedBytes and the Frame that ends
    // it, the same buffer is passed each time: a long message is read straight into its array.
    // Frame, BadMagic, TooLong and OutOfMemory leave the reader at the start of a frame; after
    // the last three, whatever was staged is dropped, since it belongs to no frame that can be
    // told apart any more.
    EFrameStep Next(CWinPipeBuf& buffer);
    // Valid after Next answered NeedBytes, until Commit.
    CSpace Space() const;
    // nGot bytes arrived at Space(); never more than its nMax.
    void Commit(uint32_t nGot);
    // Forgets the frame being read and everything staged, as when the channel ends.
    void Reset();

    // The length in the last header taken, for the channel's diagnostics.
    uint32_t FrameLength() const { return m_nLength; }
    uint32_t StageSize() const { return m_nStageSize; }

private:
    enum class EState {
        Header,   // staging until a whole header is there
        Message,  // copying the message out of the stage, refilling it while the rest is short
        Direct,   // reading the rest of the message straight into the array
    };

    struct CStageBlock {
        uint8_t bytes[kStageSize];
    };

    uint32_t StagedCount() const { return m_nStagedEnd - m_nStagedBegin; }
    // Moves what is left of the staged bytes to the block's start, for a read after them.
    void CompactStage();

    std::unique_ptr<CStageBlock> m_pStageBlock;
    uint8_t m_headerStage[sizeof(WinPipeHeader)] = {};
    uint8_t* const m_pStage;
    const uint32_t m_nStageSize;
    uint32_t m_nStagedBegin = 0;  // first staged byte not yet taken
    uint32_t m_nStagedEnd = 0;    // one past the last staged byte

    EState m_eState = EState::Header;
    uint32_t m_nLength = 0;       // of the frame being read
    uint32_t m_nDone = 0;         // message bytes already in the array
    uint8_t* m_pArray = nullptr;  // the array of the frame being read
};
