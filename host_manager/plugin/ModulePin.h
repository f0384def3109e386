// Keeps host_manager.dll mapped for the rest of the process's life.
#pragma once

// Pins the library's own module, so that FreeLibrary by the host never unloads it; logs a line
// when the system refuses.
void PinOwnModule();
