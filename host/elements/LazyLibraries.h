// JACK, FFTW, libpng, libsoxr, libebur128 and lilv are opened when a run
// first needs them, not when zmedia starts: mapping and relocating them (libjack
// brings libdb, libsoxr the OpenMP runtime) costs more than a short file run
// takes, and most runs use none of them. The
// host's calls to them land on forwarders (LazyLibraries.cpp), which call
// through to the library once it is open.
#pragma once

#include <string>

namespace zmedia::host {

// Open the library if it is not open yet (any thread; the first caller
// opens it). False, with a one-line reason naming the missing file, if it
// cannot be opened or lacks a function zmedia calls; nothing of the library
// may be used then.
bool LoadJackLibrary(std::string* error);
bool LoadFftwLibrary(std::string* error);
bool LoadPngLibrary(std::string* error);
bool LoadSoxrLibrary(std::string* error);
bool LoadEbur128Library(std::string* error);
bool LoadLilvLibrary(std::string* error);

// For --version (main thread): the library's own version text, opening it
// if needed; without the library, why it is missing.
std::string FftwVersionText();
std::string PngVersionText();
std::string SdlVersionText();

}  // namespace zmedia::host
