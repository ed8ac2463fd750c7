// The application side of the ZSonogram file: its names, its resources as
// a program, and its installer.
#include "AddOnInstallApp.h"
#include "ZResources.h"
#include "ZStateSaveWindow.h"

const char ZStateApplicationName[] = "ZSonogram";
const char ZAppSignature[] = "application/x-vnd.orvane.ZMedia.Sonogram";

ZMEDIA_APP_SIGNATURE("application/x-vnd.orvane.ZMedia.Sonogram");
ZMEDIA_APP_FLAGS(B_SINGLE_LAUNCH);
ZMEDIA_APP_VERSION(1, 0, 1, B_APPV_BETA, 18, "ZSonogram", "ZSonogram 1.0 Beta 1 Build 18");
