/*
 * Thread creation goes to the system's CreateThread until the pointer is replaced.
 */
#include "common/ThreadApi.h"

PFN_CREATE_THREAD g_pfnCreateThread = &::CreateThread;
