// The application side of the ZSpectrogram file: its names, its resources
// as a program, and its installer.
#include "AddOnInstallApp.h"
#include "ZResources.h"
#include "ZStateSaveWindow.h"

const char ZStateApplicationName[] = "ZSpectrogram";
const char ZAppSignature[] = "application/x-vnd.orvane.ZMedia.Spectrogram";

ZMEDIA_APP_SIGNATURE("application/x-vnd.orvane.ZMedia.Spectrogram");
ZMEDIA_APP_FLAGS(B_SINGLE_LAUNCH);
ZMEDIA_APP_VERSION(1, 0, 1, B_APPV_BETA, 17, "ZSpectrogram", "ZSpectrogram 1.0 Beta 1 Build 17");
