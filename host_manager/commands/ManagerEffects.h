// What channel 10000's commands do to the records they write: the shared global record and the
// host's buffer, apart from the calls into the render library and qvutils.dll that the command
// loop makes. Plain C++ over the records as they are handed in, so that it is built into the
// library and natively into a fuzz target from the same file.
#pragma once

#include <cstdint>

#include "commands/ManagerCommand.h"
#include "platform/QvGlobal.h"

// The host's buffer: nSize bytes at pBytes, owned by the VM host. A null buffer, or a size of 0
// or less, takes nothing.
struct HostBufferSpan {
    uint8_t* pBytes;
    int32_t nSize;
};

// eCmdHostBufferWrite: the command's bytes from the buffer's start, cut to the buffer's size;
// answers the count copied. Nothing past the buffer's size is written.
uint32_t WriteHostBuffer(HostBufferSpan hostBuffer, const ManagerCommand& command);

// Copies a text into szActiveAppName, cut to 255 characters and always terminated within the
// field, and clears both active-app words; true when the text was cut.
bool StoreActiveAppName(QvGlobal& global, const char* szName);

// The words eCmdInitPush publishes in the configuration record.
struct InitPushSettings {
    uint32_t idx;
    uint32_t idxCombined;
};

// eCmdInitPush's settings: a message of the full length also sets the three flags (as 0 or 1)
// and nWord344 in the global record, and idxCombined carries the index's high byte; a shorter
// one touches no global field.
InitPushSettings ApplyInitPushSettings(QvGlobal& global, const ManagerCommand& command);

// eCmdRenderWindow's last word, as the renderer takes it: the word as a signed value, in float.
float RenderWindowScale(uint32_t nWord);

// Where eCmdSelectActiveApp's name comes from (qvGetActiveAppInfo); null counts as empty.
using PfnActiveAppInfo = const char* (*)();

// What a record command did, for the command loop's log.
struct RecordEffect {
    bool bNameCut = false;    // szActiveAppName was cut to 255 characters
    uint32_t nHostBytes = 0;  // copied into the host buffer
};

// Executes a command whose whole effect is on the records: eCmdHostBufferWrite,
// eCmdSelectActiveApp (pfnActiveAppInfo is called once, after the selection is stored, and only
// for a selection other than 0), eCmdSetActiveAppName, eCmdFlagActiveApp, eCmdSetFlag324 and
// eCmdSetFlag328 (their word's low byte). False, with nothing changed, for any other command.
bool ApplyRecordCommand(const ManagerCommand& command, QvGlobal& global, HostBufferSpan hostBuffer,
                        PfnActiveAppInfo pfnActiveAppInfo, RecordEffect& effect);
