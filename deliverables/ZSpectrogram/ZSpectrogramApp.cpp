// The application side of the ZSpectrogram file: its name for the settings
// folder of its windows.
#include "ZStateSaveWindow.h"

const char ZStateApplicationName[] = "ZSpectrogram";
