/*
 * Cuts a byte stream into length-prefixed messages without doing any reads itself. The caller
 * loops: Next either finishes a frame or answers NeedBytes, upon which the caller reads into Space
 * and reports the count through Commit before calling Next again. Bytes normally land in a stage,
 * from which Next copies the message into the caller's buffer, while a long rest goes there
 * directly. Staged bytes beyond the current frame are kept for the next call.
 */
#include "channel/FrameReader.h"

#include <cstring>
#include <new>

// The stage pointer and size are derived from m_pStageBlock, so that member must stay declared
// before them.
CFrameReader::CFrameReader(EStage eStage)
    : m_pStageBlock(eStage == EStage::Block ? new (std::nothrow) CStageBlock : nullptr),
      m_pStage(m_pStageBlock ? m_pStageBlock->bytes : m_headerStage),
      m_nStageSize(m_pStageBlock ? kStageSize : static_cast<uint32_t>(sizeof(m_headerStage)))
{
}

void CFrameReader::Reset()
{
    m_nStagedBegin = 0;
    m_nStagedEnd = 0;
    m_eState = EState::Header;
    m_nDone = 0;
    m_pArray = nullptr;
}

void CFrameReader::CompactStage()
{
    // Only ever less than a header is left here, so the move is a few bytes, and mostly none.
    const uint32_t nKept = StagedCount();
    if (nKept != 0) {
        std::memmove(m_pStage, m_pStage + m_nStagedBegin, nKept);
    }
    m_nStagedBegin = 0;
    m_nStagedEnd = nKept;
}

CFrameReader::CSpace CFrameReader::Space() const
{
    if (m_eState == EState::Direct) {
        return {m_pArray + m_nDone, m_nLength - m_nDone};
    }
    return {m_pStage + m_nStagedEnd, m_nStageSize - m_nStagedEnd};
}

void CFrameReader::Commit(uint32_t nGot)
{
    // The clamp keeps m_nStagedEnd within the stage and m_nDone within m_nLength; the unsigned
    // subtractions in Space and Next would wrap otherwise.
    const uint32_t nMax = Space().nMax;
    if (nGot > nMax) {
        nGot = nMax;
    }
    if (m_eState == EState::Direct) {
        m_nDone += nGot;
    } else {
        m_nStagedEnd += nGot;
    }
}

EFrameStep CFrameReader::Next(CWinPipeBuf& buffer)
{
    if (m_eState == EState::Header) {
        // A header may arrive in pieces: with 3 of its 8 bytes staged, those move to the front and
        // the next read is appended to them.
        if (StagedCount() < sizeof(WinPipeHeader)) {
            CompactStage();
            return EFrameStep::NeedBytes;
        }
        WinPipeHeader header;
        std::memcpy(&header, m_pStage + m_nStagedBegin, sizeof(header));
        m_nStagedBegin += sizeof(header);
        m_nLength = header.length;

        EFrameStep eRefused = EFrameStep::Frame;
        if (header.magic != kWinPipeMagic) {
            eRefused = EFrameStep::BadMagic;
        } else if (CWinPipeBuf::TargetCapacity(header.length, buffer.GetKeepSize(), buffer.GetCapacity()) < 0) {
            eRefused = EFrameStep::TooLong;
        } else if (!buffer.Reserve(header.length)) {
            eRefused = EFrameStep::OutOfMemory;
        }
        if (eRefused != EFrameStep::Frame) {
            // Reset leaves m_nLength alone, so FrameLength still reports the refused length.
            Reset();
            return eRefused;
        }
        m_pArray = buffer.GetData();
        m_nDone = 0;
        m_eState = EState::Message;
    }

    // A message of length 0 skips the loop and is a whole frame at once.
    while (m_nDone < m_nLength) {
        const uint32_t nRemaining = m_nLength - m_nDone;
        if (m_eState == EState::Direct) {
            return EFrameStep::NeedBytes;
        }
        if (StagedCount() == 0) {
            // With the 65536-byte stage, a first full read holds the header and 65528 message
            // bytes. A 200000-byte message then lacks 134472 and goes direct; a 100000-byte one
            // lacks 34472 and is staged.
            if (nRemaining >= m_nStageSize) {
                // A rest of a block or more gains nothing from staging: straight into the array.
                m_eState = EState::Direct;
                return EFrameStep::NeedBytes;
            }
            // A smaller rest is staged, and the same read brings the frames after it.
            CompactStage();
            return EFrameStep::NeedBytes;
        }
        // Takes no more than this message lacks, as the bytes after it are the next frame's
        // header.
        const uint32_t nTake = StagedCount() < nRemaining ? StagedCount() : nRemaining;
        std::memcpy(m_pArray + m_nDone, m_pStage + m_nStagedBegin, nTake);
        m_nStagedBegin += nTake;
        m_nDone += nTake;
    }
    buffer.SetLength(m_nLength);
    m_eState = EState::Header;
    m_pArray = nullptr;
    m_nDone = 0;
    return EFrameStep::Frame;
}
