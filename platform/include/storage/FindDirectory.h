// The standard folders, after the XDG base directories.
#pragma once

#include "Errors.h"
#include "SupportDefs.h"

#include <sys/types.h>

class BPath;
class BVolume;

enum directory_which {
    B_USER_DIRECTORY = 3000,        // $HOME (or the password entry's home)
    B_USER_CONFIG_DIRECTORY,        // the same as the settings folder
    B_USER_ADDONS_DIRECTORY,        // $XDG_DATA_HOME/zmedia/add-ons (~/.local/share/zmedia/add-ons)
    B_USER_SETTINGS_DIRECTORY,      // $XDG_CONFIG_HOME (~/.config)
    B_USER_DATA_DIRECTORY,          // $XDG_DATA_HOME/zmedia (~/.local/share/zmedia)
    B_USER_CACHE_DIRECTORY,         // $XDG_CACHE_HOME (~/.cache)
    B_SYSTEM_TEMP_DIRECTORY = 1100, // $TMPDIR or /tmp
};

// Fills path with the folder; with create, makes it and its missing parents
// (mode 0700). An XDG variable that is empty or not absolute counts as
// unset. B_ENTRY_NOT_FOUND when no home is known; B_NOT_A_DIRECTORY when
// something else stands in the way; the creation's error otherwise. Any
// thread.
B_EXPORT status_t find_directory(directory_which which, BPath* path, bool create = false,
                                 BVolume* volume = nullptr);
B_EXPORT status_t find_directory(directory_which which, dev_t volume, bool create, char* path,
                                 int32 length);
