// The application side of the ZSonogram file: its name for the settings
// folder of its windows.
#include "ZStateSaveWindow.h"

const char ZStateApplicationName[] = "ZSonogram";
