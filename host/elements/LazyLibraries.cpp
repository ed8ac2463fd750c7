/*
 * Opens the optional libraries at run time, so that the program starts without them and reports a
 * missing one only when a feature needs it. Each Load function has a Library open its file and
 * fill function pointers, in gCalls or, for ALSA, in gAlsaCalls. The rest of the program calls
 * JACK, FFTW, libpng, soxr, ebur128 and lilv by their usual names; those names are defined below
 * as forwarders that pass the call through the pointer, or return a failure value while it is
 * null. A library must therefore be loaded before its forwarders do real work.
 */
#include "elements/LazyLibraries.h"

#include "elements/AlsaCalls.h"

// The system headers the libraries' headers include come first: only the
// libraries' own declarations are to be hidden.
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

// The forwarders below take the libraries' own names; hidden, so that
// nothing outside zmedia (an add-on, or the library itself once open)
// binds to them in place of the real functions.
#pragma GCC visibility push(hidden)
#include <fftw3.h>
#include <jack/jack.h>
#include <jack/thread.h>
#include <png.h>
#include <ebur128.h>
#include <lilv/lilv.h>
#include <soxr.h>
#pragma GCC visibility pop

#include <dlfcn.h>

namespace zmedia::host {

namespace {

// Ties an exported name to the pointer that receives its address. Writing through void** relies on
// function and data pointers having the same form, as they do on POSIX systems with dlsym.
struct Symbol {
    const char* name;
    void** slot;
};

// One library, opened once. The slots are written before the once-flag is
// released and read only after a successful Load: the real-time threads
// that call through them start later.
class Library {
public:
    Library(const char* file, const char* what) : fFile(file), fWhat(what) {}

    // N is deduced from the array, so the table's length cannot get out of step with it. The first
    // call decides the outcome for good: a failure is remembered and reported again without
    // another try, and the symbols passed by later calls are not looked at.
    template <size_t N>
    bool Load(const Symbol (&symbols)[N], std::string* error)
    {
        // Threads that arrive during the first load wait here until it is done, and then see the
        // final fGood and fError.
        std::call_once(fOnce, [&] {
            // RTLD_NOW brings unresolved symbols to light here, where they can be reported, and
            // not at a first call on a real-time thread. RTLD_LOCAL keeps the library's names from
            // serving other libraries opened later.
            fHandle = dlopen(fFile, RTLD_NOW | RTLD_LOCAL);
            if (fHandle == nullptr) {
                // dlerror clears its message when read, so it is called once and kept. It may
                // return null, and the file name then takes its place.
                const char* why = dlerror();
                fError = std::string("cannot load ") + fWhat + ": " + (why != nullptr ? why : fFile);
                return;
            }
            for (const Symbol& symbol : symbols) {
                *symbol.slot = dlsym(fHandle, symbol.name);
                // One missing function fails the whole library. An older build that lacks a single
                // name from the list is thus refused at load time with that name in the message.
                if (*symbol.slot == nullptr) {
                    fError = std::string("cannot load ") + fWhat + ": " + fFile + " has no " + symbol.name;
                    // Takes back the slots filled so far, so a library is usable as a whole or not
                    // at all. The forwarders depend on this: each tests only its own slot.
                    for (const Symbol& clear : symbols)
                        *clear.slot = nullptr;
                    return;
                }
            }
            fGood = true;
        });
        // A caller that needs no reason may pass null for error.
        if (!fGood && error != nullptr)
            *error = fError;
        return fGood;
    }

    // For looking up extra symbols that are not in a table. Null unless the load succeeded, even
    // if the file itself was opened.
    void* Handle() const { return fGood ? fHandle : nullptr; }

private:
    const char* fFile;
    const char* fWhat;
    std::once_flag fOnce;
    // Not closed by this class, so the addresses in the slots stay valid until the process ends.
    void* fHandle = nullptr;
    bool fGood = false;
    std::string fError;
};

// Declares a null pointer with the exact type from the library's header. The leading :: picks the
// global function and not the member of the same name; decltype does not evaluate it, so no
// link-time reference to the library arises.
#define ZLAZY_SLOT(name) decltype(&::name) name = nullptr;
// Makes a table row from the same name: its text for dlsym and the address of its slot in gCalls.
#define ZLAZY_SYMBOL(name) {#name, reinterpret_cast<void**>(&gCalls.name)},

// Each list is expanded twice, once for the slots in Calls and once for the symbol table, so the
// two cannot differ. To use another function of a library, add it to the list and write its
// forwarder below; without the forwarder the call does not link.
#define ZLAZY_JACK(X)                                                                                         \
    X(jack_activate) X(jack_client_close) X(jack_client_name_size) X(jack_client_open) X(jack_connect)        \
    X(jack_deactivate) X(jack_frames_to_time) X(jack_free) X(jack_get_buffer_size) X(jack_get_client_name)   \
    X(jack_get_ports) X(jack_get_sample_rate) X(jack_get_time) X(jack_last_frame_time) X(jack_on_shutdown)   \
    X(jack_port_by_name) X(jack_port_flags) X(jack_port_get_buffer) X(jack_port_get_latency_range)           \
    X(jack_port_name) X(jack_port_register) X(jack_set_error_function) X(jack_set_info_function)             \
    X(jack_set_process_callback) X(jack_set_buffer_size_callback) X(jack_set_xrun_callback)                  \
    X(jack_client_real_time_priority) X(jack_is_realtime)

#define ZLAZY_FFTW(X)                                                                                         \
    X(fftwf_alloc_real) X(fftwf_alloc_complex) X(fftwf_free) X(fftwf_plan_dft_r2c_1d) X(fftwf_execute)       \
    X(fftwf_destroy_plan)

#define ZLAZY_PNG(X) X(png_image_write_to_file) X(png_access_version_number)

#define ZLAZY_SOXR(X) \
    X(soxr_create) X(soxr_delete) X(soxr_io_spec) X(soxr_process) X(soxr_quality_spec) X(soxr_runtime_spec)

#define ZLAZY_EBUR128(X)                                                                                      \
    X(ebur128_init) X(ebur128_destroy) X(ebur128_set_channel) X(ebur128_add_frames_float)                     \
    X(ebur128_true_peak) X(ebur128_loudness_global) X(ebur128_loudness_range)

#define ZLAZY_LILV(X)                                                                                         \
    X(lilv_file_uri_parse) X(lilv_free) X(lilv_instance_free) X(lilv_new_uri) X(lilv_node_as_string)          \
    X(lilv_node_as_uri) X(lilv_node_free) X(lilv_node_is_blank) X(lilv_node_is_uri) X(lilv_nodes_begin)       \
    X(lilv_nodes_free) X(lilv_nodes_get) X(lilv_nodes_get_first) X(lilv_nodes_is_end) X(lilv_nodes_next)      \
    X(lilv_nodes_size) X(lilv_plugin_get_bundle_uri) X(lilv_plugin_get_library_uri) X(lilv_plugin_get_name)   \
    X(lilv_plugin_get_num_ports) X(lilv_plugin_get_port_by_index) X(lilv_plugin_get_port_ranges_float)        \
    X(lilv_plugin_get_required_features) X(lilv_plugin_get_uri) X(lilv_plugin_instantiate)                    \
    X(lilv_plugins_begin) X(lilv_plugins_get) X(lilv_plugins_get_by_uri) X(lilv_plugins_is_end)               \
    X(lilv_plugins_next) X(lilv_port_get_name) X(lilv_port_get_symbol) X(lilv_port_get_value)                 \
    X(lilv_port_has_property) X(lilv_port_is_a) X(lilv_world_free) X(lilv_world_get)                          \
    X(lilv_world_get_all_plugins) X(lilv_world_load_all) X(lilv_world_new)

// One pointer per forwarded function. All start as null, which the forwarders read as "not
// loaded".
struct Calls {
    ZLAZY_JACK(ZLAZY_SLOT)
    ZLAZY_FFTW(ZLAZY_SLOT)
    ZLAZY_PNG(ZLAZY_SLOT)
    ZLAZY_SOXR(ZLAZY_SLOT)
    ZLAZY_EBUR128(ZLAZY_SLOT)
    ZLAZY_LILV(ZLAZY_SLOT)
};

// Written only while a library loads and read by the forwarders without a lock, so a load has to
// be finished before other threads call into that library.
Calls gCalls;

const Symbol kJackSymbols[] = {ZLAZY_JACK(ZLAZY_SYMBOL)};
const Symbol kFftwSymbols[] = {ZLAZY_FFTW(ZLAZY_SYMBOL)};
const Symbol kPngSymbols[] = {ZLAZY_PNG(ZLAZY_SYMBOL)};
const Symbol kSoxrSymbols[] = {ZLAZY_SOXR(ZLAZY_SYMBOL)};
const Symbol kEbur128Symbols[] = {ZLAZY_EBUR128(ZLAZY_SYMBOL)};
const Symbol kLilvSymbols[] = {ZLAZY_LILV(ZLAZY_SYMBOL)};

// These names carry the ABI number, so a library with an incompatible interface is not picked up
// by mistake. They are also the ones installed without development packages.
Library gJack("libjack.so.0", "the JACK client library");
Library gFftw("libfftw3f.so.3", "FFTW (single precision)");
Library gPng("libpng16.so.16", "libpng");
Library gSoxr("libsoxr.so.0", "libsoxr");
Library gEbur128("libebur128.so.1", "libebur128");
Library gLilv("liblilv-0.so.0", "lilv");

// ALSA's calls go through their table (AlsaCalls.h), not forwarders.
AlsaCalls gAlsaCalls;
// The list ZLAZY_ALSA comes from AlsaCalls.h; only the row macro is needed here, as the slots are
// members of gAlsaCalls.
#define ZLAZY_ALSA_SYMBOL(name) {#name, reinterpret_cast<void**>(&gAlsaCalls.name)},
const Symbol kAlsaSymbols[] = {ZLAZY_ALSA(ZLAZY_ALSA_SYMBOL)};
#undef ZLAZY_ALSA_SYMBOL
Library gAlsa("libasound.so.2", "the ALSA library");

// Swallows ALSA's own messages, which would otherwise go to stderr. The variadic signature is the
// one that ALSA's handler type asks for.
void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool LoadJackLibrary(std::string* error)
{
    return gJack.Load(kJackSymbols, error);
}

bool LoadFftwLibrary(std::string* error)
{
    return gFftw.Load(kFftwSymbols, error);
}

bool LoadPngLibrary(std::string* error)
{
    return gPng.Load(kPngSymbols, error);
}

// Returns the filled table, or null with the reason in *error. The table is static, so the caller
// must not free it, and the pointer stays good for the life of the process.
const AlsaCalls* LoadAlsaLibrary(std::string* error)
{
    if (!gAlsa.Load(kAlsaSymbols, error))
        return nullptr;
    static std::once_flag quiet;
    // Runs only after a successful load, when the slot is known to be set. The separate flag makes
    // the handler go in once, however often the table is asked for.
    std::call_once(quiet, [] { gAlsaCalls.snd_lib_error_set_handler(IgnoreAlsaMessage); });
    return &gAlsaCalls;
}

bool LoadSoxrLibrary(std::string* error)
{
    return gSoxr.Load(kSoxrSymbols, error);
}

bool LoadEbur128Library(std::string* error)
{
    return gEbur128.Load(kEbur128Symbols, error);
}

bool LoadLilvLibrary(std::string* error)
{
    return gLilv.Load(kLilvSymbols, error);
}

// Gives one line for display in either case: the version, or the reason why the library could not
// be loaded.
std::string FftwVersionText()
{
    std::string error;
    if (!LoadFftwLibrary(&error))
        return error;
    // fftwf_version is a character array and not a function, so the address from dlsym is already
    // the text. It is looked up apart from the table, so that its absence does not make the load
    // fail.
    const char* version = static_cast<const char*>(dlsym(gFftw.Handle(), "fftwf_version"));
    return version != nullptr ? version : "FFTW: no version text";
}

std::string PngVersionText()
{
    std::string error;
    if (!LoadPngLibrary(&error))
        return error;
    // Called through the slot directly, which is set once LoadPngLibrary has succeeded.
    const png_uint_32 number = gCalls.png_access_version_number();
    char text[64];
    // The number packs three parts in decimal: 10643 gives 10643 / 10000 = 1, 10643 / 100 % 100 =
    // 6 and 10643 % 100 = 43, so "libpng 1.6.43".
    snprintf(text, sizeof text, "libpng %u.%u.%u", unsigned(number / 10000), unsigned(number / 100 % 100),
             unsigned(number % 100));
    return text;
}

// Works without a Library or a slot: SDL is opened, asked and closed again within each call. A
// failed open returns the reason as the text.
std::string SdlVersionText()
{
    // The platform opens SDL under this name when the first window needs it.
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (sdl == nullptr) {
        const char* why = dlerror();
        return std::string("cannot load SDL: ") + (why != nullptr ? why : "libSDL2-2.0.so.0");
    }
    // SDL_GetVersion fills three consecutive bytes: major, minor and patch. They stay zero if the
    // symbol is not found, and the text then reads "SDL 0.0.0".
    unsigned char version[3] = {0, 0, 0};
    using GetVersion = void (*)(unsigned char*);
    if (auto get = reinterpret_cast<GetVersion>(dlsym(sdl, "SDL_GetVersion")))
        get(version);
    // Drops only the reference taken above, so an SDL that is in use elsewhere in the process
    // stays loaded. The function pointer must not be used after this.
    dlclose(sdl);
    char text[64];
    snprintf(text, sizeof text, "SDL %u.%u.%u", version[0], version[1], version[2]);
    return text;
}

}  // namespace zmedia::host

using zmedia::host::gCalls;

// The host loads each library before its first call (a run that cannot
// load it fails with the reason); should a call come first all the same,
// it fails the way the library reports failure, without calling anything.

extern "C" {

// JACK reports success as 0, so the -1 makes JackClient::Start fail with its message.
int jack_activate(jack_client_t* client)
{
    return gCalls.jack_activate ? gCalls.jack_activate(client) : -1;
}

int jack_client_close(jack_client_t* client)
{
    return gCalls.jack_client_close ? gCalls.jack_client_close(client) : -1;
}

int jack_client_name_size(void)
{
    // The size of the library's own buffer when it is not open yet: the
    // settings are checked before the client is opened.
    return gCalls.jack_client_name_size ? gCalls.jack_client_name_size() : 64;
}

// zmedia passes one optional argument, the server's name, with
// JackServerName; it opens no internal clients (JackLoadName, JackLoadInit).
jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...)
{
    // Sets the status too, so that a caller that looks at its bits sees a failure and not the
    // value it put there. Neither bit is one for which JackClient::Open adds a hint.
    if (!gCalls.jack_client_open) {
        if (status != nullptr)
            *status = jack_status_t(JackFailure | JackInitFailure);
        return nullptr;
    }
    // Without the flag no further argument was passed, and reading one would be undefined. The
    // call is therefore split here and not forwarded in a single form.
    if ((options & JackServerName) == 0)
        return gCalls.jack_client_open(name, options, status);
    // A variadic call cannot be handed on as it is, so the one expected argument is taken out and
    // passed again. The list starts after status, the last named parameter.
    va_list arguments;
    va_start(arguments, status);
    const char* server = va_arg(arguments, const char*);
    va_end(arguments);
    return gCalls.jack_client_open(name, options, status, server);
}

// The -1 cannot be mistaken for EEXIST, which is positive and counts as success in JackClient.
int jack_connect(jack_client_t* client, const char* source, const char* destination)
{
    return gCalls.jack_connect ? gCalls.jack_connect(client, source, destination) : -1;
}

int jack_deactivate(jack_client_t* client)
{
    return gCalls.jack_deactivate ? gCalls.jack_deactivate(client) : -1;
}

jack_time_t jack_frames_to_time(const jack_client_t* client, jack_nframes_t frames)
{
    return gCalls.jack_frames_to_time ? gCalls.jack_frames_to_time(client, frames) : 0;
}

// Without the library there is nothing to free, as jack_get_ports then gives null. The pointer
// must not go to the C library's free instead, since libjack may use another allocator.
void jack_free(void* pointer)
{
    if (gCalls.jack_free)
        gCalls.jack_free(pointer);
}

jack_nframes_t jack_get_buffer_size(jack_client_t* client)
{
    return gCalls.jack_get_buffer_size ? gCalls.jack_get_buffer_size(client) : 0;
}

char* jack_get_client_name(jack_client_t* client)
{
    return gCalls.jack_get_client_name ? gCalls.jack_get_client_name(client) : nullptr;
}

// Null is also what JACK returns when no port matches, so callers treat both cases as an empty
// list.
const char** jack_get_ports(jack_client_t* client, const char* namePattern, const char* typePattern,
                            unsigned long flags)
{
    return gCalls.jack_get_ports ? gCalls.jack_get_ports(client, namePattern, typePattern, flags) : nullptr;
}

jack_nframes_t jack_get_sample_rate(jack_client_t* client)
{
    return gCalls.jack_get_sample_rate ? gCalls.jack_get_sample_rate(client) : 0;
}

// Also called on the real-time thread, like the other forwarders used in mProcess; the test and
// the indirect call neither lock nor allocate.
jack_time_t jack_get_time(void)
{
    return gCalls.jack_get_time ? gCalls.jack_get_time() : 0;
}

jack_nframes_t jack_last_frame_time(const jack_client_t* client)
{
    return gCalls.jack_last_frame_time ? gCalls.jack_last_frame_time(client) : 0;
}

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* argument)
{
    if (gCalls.jack_on_shutdown)
        gCalls.jack_on_shutdown(client, callback, argument);
}

jack_port_t* jack_port_by_name(jack_client_t* client, const char* name)
{
    return gCalls.jack_port_by_name ? gCalls.jack_port_by_name(client, name) : nullptr;
}

void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames)
{
    return gCalls.jack_port_get_buffer ? gCalls.jack_port_get_buffer(port, frames) : nullptr;
}

void jack_port_get_latency_range(jack_port_t* port, jack_latency_callback_mode_t mode, jack_latency_range_t* range)
{
    // Writes zeros when the library is absent, so the caller does not compute with an unset range.
    if (gCalls.jack_port_get_latency_range)
        gCalls.jack_port_get_latency_range(port, mode, range);
    else if (range != nullptr)
        range->min = range->max = 0;
}

// With no flags a port looks like neither an output nor a physical one.
int jack_port_flags(const jack_port_t* port)
{
    return gCalls.jack_port_flags ? gCalls.jack_port_flags(port) : 0;
}

const char* jack_port_name(const jack_port_t* port)
{
    return gCalls.jack_port_name ? gCalls.jack_port_name(port) : nullptr;
}

jack_port_t* jack_port_register(jack_client_t* client, const char* name, const char* type, unsigned long flags,
                                unsigned long bufferSize)
{
    return gCalls.jack_port_register ? gCalls.jack_port_register(client, name, type, flags, bufferSize) : nullptr;
}

// Applies to the whole process and not to one client, so it can be called before any client is
// open.
void jack_set_error_function(void (*function)(const char*))
{
    if (gCalls.jack_set_error_function)
        gCalls.jack_set_error_function(function);
}

void jack_set_info_function(void (*function)(const char*))
{
    if (gCalls.jack_set_info_function)
        gCalls.jack_set_info_function(function);
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* argument)
{
    return gCalls.jack_set_process_callback ? gCalls.jack_set_process_callback(client, callback, argument) : -1;
}

int jack_set_buffer_size_callback(jack_client_t* client, JackBufferSizeCallback callback, void* argument)
{
    return gCalls.jack_set_buffer_size_callback ? gCalls.jack_set_buffer_size_callback(client, callback, argument)
                                                : -1;
}

int jack_set_xrun_callback(jack_client_t* client, JackXRunCallback callback, void* argument)
{
    return gCalls.jack_set_xrun_callback ? gCalls.jack_set_xrun_callback(client, callback, argument) : -1;
}

// JackClient::ServerPriority turns values of 0 or less into kNotLive, so the -1 reads as no
// real-time thread.
int jack_client_real_time_priority(jack_client_t* client)
{
    return gCalls.jack_client_real_time_priority ? gCalls.jack_client_real_time_priority(client) : -1;
}

int jack_is_realtime(jack_client_t* client)
{
    return gCalls.jack_is_realtime ? gCalls.jack_is_realtime(client) : 0;
}

// FFTW aligns this memory for its vector code, so it has to be released with fftwf_free and not
// with free or delete.
float* fftwf_alloc_real(size_t count)
{
    return gCalls.fftwf_alloc_real ? gCalls.fftwf_alloc_real(count) : nullptr;
}

fftwf_complex* fftwf_alloc_complex(size_t count)
{
    return gCalls.fftwf_alloc_complex ? gCalls.fftwf_alloc_complex(count) : nullptr;
}

void fftwf_free(void* pointer)
{
    if (gCalls.fftwf_free)
        gCalls.fftwf_free(pointer);
}

// FFTW itself returns null when it cannot make a plan, so one test by the caller covers both
// cases. The output holds size / 2 + 1 complex values: 513 for a size of 1024.
fftwf_plan fftwf_plan_dft_r2c_1d(int size, float* in, fftwf_complex* out, unsigned flags)
{
    return gCalls.fftwf_plan_dft_r2c_1d ? gCalls.fftwf_plan_dft_r2c_1d(size, in, out, flags) : nullptr;
}

// Does nothing without the library, which leaves the output array as it was.
void fftwf_execute(const fftwf_plan plan)
{
    if (gCalls.fftwf_execute)
        gCalls.fftwf_execute(plan);
}

void fftwf_destroy_plan(fftwf_plan plan)
{
    if (gCalls.fftwf_destroy_plan)
        gCalls.fftwf_destroy_plan(plan);
}

int png_image_write_to_file(png_imagep image, const char* file, int convert_to_8bit, const void* buffer,
                            png_int_32 row_stride, const void* colormap)
{
    // Fails as libpng's simplified API does: 0 as the result, with the error flag and a message in
    // the image record. A caller that prints image->message thus gets a reason here as well.
    if (!gCalls.png_image_write_to_file) {
        if (image != nullptr) {
            image->warning_or_error = PNG_IMAGE_ERROR;
            // Bounded by the array inside the record, so the message is cut, not overrun, should
            // the text grow.
            snprintf(image->message, sizeof image->message, "cannot load libpng");
        }
        return 0;
    }
    return gCalls.png_image_write_to_file(image, file, convert_to_8bit, buffer, row_stride, colormap);
}

png_uint_32 png_access_version_number(void)
{
    return gCalls.png_access_version_number ? gCalls.png_access_version_number() : 0;
}

soxr_t soxr_create(double input_rate, double output_rate, unsigned num_channels, soxr_error_t* error,
                   soxr_io_spec_t const* io, soxr_quality_spec_t const* quality, soxr_runtime_spec_t const* runtime)
{
    if (!gCalls.soxr_create) {
        // soxr's error type is a plain C string, so a literal serves: it needs no freeing and
        // outlives the call.
        if (error != nullptr)
            *error = "cannot load libsoxr";
        return nullptr;
    }
    return gCalls.soxr_create(input_rate, output_rate, num_channels, error, io, quality, runtime);
}

void soxr_delete(soxr_t resampler)
{
    if (gCalls.soxr_delete)
        gCalls.soxr_delete(resampler);
}

// The format, quality and thread records are plain data: without the library they are left
// empty, and soxr_create (which would read them) refuses.
soxr_io_spec_t soxr_io_spec(soxr_datatype_t input, soxr_datatype_t output)
{
    return gCalls.soxr_io_spec ? gCalls.soxr_io_spec(input, output) : soxr_io_spec_t{};
}

soxr_error_t soxr_process(soxr_t resampler, soxr_in_t in, size_t ilen, size_t* idone, soxr_out_t out, size_t olen,
                          size_t* odone)
{
    if (!gCalls.soxr_process) {
        // Both counts are set to 0 so that a caller that adds them up before testing the error
        // moves no position. Either pointer may be null.
        if (idone != nullptr)
            *idone = 0;
        if (odone != nullptr)
            *odone = 0;
        return "cannot load libsoxr";
    }
    return gCalls.soxr_process(resampler, in, ilen, idone, out, olen, odone);
}

soxr_quality_spec_t soxr_quality_spec(unsigned long recipe, unsigned long flags)
{
    return gCalls.soxr_quality_spec ? gCalls.soxr_quality_spec(recipe, flags) : soxr_quality_spec_t{};
}

soxr_runtime_spec_t soxr_runtime_spec(unsigned num_threads)
{
    return gCalls.soxr_runtime_spec ? gCalls.soxr_runtime_spec(num_threads) : soxr_runtime_spec_t{};
}

// Null is also libebur128's answer when it cannot create a state, so callers need a single test.
ebur128_state* ebur128_init(unsigned int channels, unsigned long samplerate, int mode)
{
    return gCalls.ebur128_init ? gCalls.ebur128_init(channels, samplerate, mode) : nullptr;
}

// Takes the address of the caller's pointer, because the library sets that pointer to null after
// freeing the state. Without the library the pointer stays as it is.
void ebur128_destroy(ebur128_state** st)
{
    if (gCalls.ebur128_destroy)
        gCalls.ebur128_destroy(st);
}

// Returns a code that this function can also give by itself; success is 0, so any other value
// would do for a plain test.
int ebur128_set_channel(ebur128_state* st, unsigned int channel_number, int value)
{
    return gCalls.ebur128_set_channel ? gCalls.ebur128_set_channel(st, channel_number, value)
                                      : EBUR128_ERROR_INVALID_CHANNEL_INDEX;
}

int ebur128_add_frames_float(ebur128_state* st, const float* src, size_t frames)
{
    return gCalls.ebur128_add_frames_float ? gCalls.ebur128_add_frames_float(st, src, frames) : EBUR128_ERROR_NOMEM;
}

// On failure *out is not written, so the result must be tested before the value is used. The same
// goes for the two loudness calls below.
int ebur128_true_peak(ebur128_state* st, unsigned int channel_number, double* out)
{
    return gCalls.ebur128_true_peak ? gCalls.ebur128_true_peak(st, channel_number, out) : EBUR128_ERROR_NOMEM;
}

int ebur128_loudness_global(ebur128_state* st, double* out)
{
    return gCalls.ebur128_loudness_global ? gCalls.ebur128_loudness_global(st, out) : EBUR128_ERROR_NOMEM;
}

int ebur128_loudness_range(ebur128_state* st, double* out)
{
    return gCalls.ebur128_loudness_range ? gCalls.ebur128_loudness_range(st, out) : EBUR128_ERROR_NOMEM;
}

}  // extern "C"

// lilv: what the LV2 host calls, each failing as lilv does when it has
// nothing (no world, no node), should it come before the library is open.

char* lilv_file_uri_parse(const char* uri, char** hostname)
{
    return gCalls.lilv_file_uri_parse ? gCalls.lilv_file_uri_parse(uri, hostname) : nullptr;
}

// The lilv forwarders stand outside the extern "C" block but still have C linkage, which they take
// from the declarations in lilv.h. A definition whose parameters differ from the header's would be
// rejected by the compiler, or lose that link if it became an overload.
void lilv_free(void* ptr)
{
    if (gCalls.lilv_free)
        gCalls.lilv_free(ptr);
}

void lilv_instance_free(LilvInstance* instance)
{
    if (gCalls.lilv_instance_free)
        gCalls.lilv_instance_free(instance);
}

// The node belongs to the caller, who gives it back with lilv_node_free.
LilvNode* lilv_new_uri(LilvWorld* world, const char* uri)
{
    return gCalls.lilv_new_uri ? gCalls.lilv_new_uri(world, uri) : nullptr;
}

const char* lilv_node_as_string(const LilvNode* value)
{
    return gCalls.lilv_node_as_string ? gCalls.lilv_node_as_string(value) : nullptr;
}

const char* lilv_node_as_uri(const LilvNode* value)
{
    return gCalls.lilv_node_as_uri ? gCalls.lilv_node_as_uri(value) : nullptr;
}

void lilv_node_free(LilvNode* val)
{
    if (gCalls.lilv_node_free)
        gCalls.lilv_node_free(val);
}

bool lilv_node_is_blank(const LilvNode* value)
{
    return gCalls.lilv_node_is_blank ? gCalls.lilv_node_is_blank(value) : false;
}

bool lilv_node_is_uri(const LilvNode* value)
{
    return gCalls.lilv_node_is_uri ? gCalls.lilv_node_is_uri(value) : false;
}

// Null is lilv's own iterator for an empty collection, so a loop that starts from it ends at once.
LilvIter* lilv_nodes_begin(const LilvNodes* collection)
{
    return gCalls.lilv_nodes_begin ? gCalls.lilv_nodes_begin(collection) : nullptr;
}

void lilv_nodes_free(LilvNodes* collection)
{
    if (gCalls.lilv_nodes_free)
        gCalls.lilv_nodes_free(collection);
}

const LilvNode* lilv_nodes_get(const LilvNodes* collection, LilvIter* i)
{
    return gCalls.lilv_nodes_get ? gCalls.lilv_nodes_get(collection, i) : nullptr;
}

LilvNode* lilv_nodes_get_first(const LilvNodes* collection)
{
    return gCalls.lilv_nodes_get_first ? gCalls.lilv_nodes_get_first(collection) : nullptr;
}

bool lilv_nodes_is_end(const LilvNodes* collection, LilvIter* i)
{
    // The answer is true without the library; false would keep a loop of begin, is_end and next
    // running forever.
    return gCalls.lilv_nodes_is_end ? gCalls.lilv_nodes_is_end(collection, i) : true;
}

LilvIter* lilv_nodes_next(const LilvNodes* collection, LilvIter* i)
{
    return gCalls.lilv_nodes_next ? gCalls.lilv_nodes_next(collection, i) : nullptr;
}

// Agrees with lilv_nodes_is_end above: without the library a collection is empty by either test.
unsigned lilv_nodes_size(const LilvNodes* collection)
{
    return gCalls.lilv_nodes_size ? gCalls.lilv_nodes_size(collection) : 0;
}

const LilvNode* lilv_plugin_get_bundle_uri(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_bundle_uri ? gCalls.lilv_plugin_get_bundle_uri(plugin) : nullptr;
}

const LilvNode* lilv_plugin_get_library_uri(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_library_uri ? gCalls.lilv_plugin_get_library_uri(plugin) : nullptr;
}

// Unlike the URI getters around it, this returns a node that the caller owns and has to free; the
// missing const in the result type shows it.
LilvNode* lilv_plugin_get_name(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_name ? gCalls.lilv_plugin_get_name(plugin) : nullptr;
}

uint32_t lilv_plugin_get_num_ports(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_num_ports ? gCalls.lilv_plugin_get_num_ports(plugin) : 0;
}

const LilvPort* lilv_plugin_get_port_by_index(const LilvPlugin* plugin, uint32_t index)
{
    return gCalls.lilv_plugin_get_port_by_index ? gCalls.lilv_plugin_get_port_by_index(plugin, index) : nullptr;
}

// Leaves the three arrays untouched without the library, so a caller that wants defined values in
// that case must fill them beforehand.
void lilv_plugin_get_port_ranges_float(const LilvPlugin* plugin, float* min_values, float* max_values,
    float* def_values)
{
    if (gCalls.lilv_plugin_get_port_ranges_float)
        gCalls.lilv_plugin_get_port_ranges_float(plugin, min_values, max_values, def_values);
}

LilvNodes* lilv_plugin_get_required_features(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_required_features ? gCalls.lilv_plugin_get_required_features(plugin) : nullptr;
}

const LilvNode* lilv_plugin_get_uri(const LilvPlugin* plugin)
{
    return gCalls.lilv_plugin_get_uri ? gCalls.lilv_plugin_get_uri(plugin) : nullptr;
}

// Null is also what a failed instantiation gives. An instance is released with lilv_instance_free,
// which goes through the same library.
LilvInstance* lilv_plugin_instantiate(const LilvPlugin* plugin, double sample_rate,
    const LV2_Feature* const* features)
{
    return gCalls.lilv_plugin_instantiate ? gCalls.lilv_plugin_instantiate(plugin, sample_rate, features) : nullptr;
}

LilvIter* lilv_plugins_begin(const LilvPlugins* collection)
{
    return gCalls.lilv_plugins_begin ? gCalls.lilv_plugins_begin(collection) : nullptr;
}

const LilvPlugin* lilv_plugins_get(const LilvPlugins* collection, LilvIter* i)
{
    return gCalls.lilv_plugins_get ? gCalls.lilv_plugins_get(collection, i) : nullptr;
}

const LilvPlugin* lilv_plugins_get_by_uri(const LilvPlugins* plugins, const LilvNode* uri)
{
    return gCalls.lilv_plugins_get_by_uri ? gCalls.lilv_plugins_get_by_uri(plugins, uri) : nullptr;
}

bool lilv_plugins_is_end(const LilvPlugins* collection, LilvIter* i)
{
    // True for the same reason as in lilv_nodes_is_end: a walk over the plugins must come to an
    // end.
    return gCalls.lilv_plugins_is_end ? gCalls.lilv_plugins_is_end(collection, i) : true;
}

LilvIter* lilv_plugins_next(const LilvPlugins* collection, LilvIter* i)
{
    return gCalls.lilv_plugins_next ? gCalls.lilv_plugins_next(collection, i) : nullptr;
}

LilvNode* lilv_port_get_name(const LilvPlugin* plugin, const LilvPort* port)
{
    return gCalls.lilv_port_get_name ? gCalls.lilv_port_get_name(plugin, port) : nullptr;
}

const LilvNode* lilv_port_get_symbol(const LilvPlugin* plugin, const LilvPort* port)
{
    return gCalls.lilv_port_get_symbol ? gCalls.lilv_port_get_symbol(plugin, port) : nullptr;
}

// The collection returned belongs to the caller and goes back through lilv_nodes_free; null stands
// for no values.
LilvNodes* lilv_port_get_value(const LilvPlugin* plugin, const LilvPort* port, const LilvNode* predicate)
{
    return gCalls.lilv_port_get_value ? gCalls.lilv_port_get_value(plugin, port, predicate) : nullptr;
}

bool lilv_port_has_property(const LilvPlugin* plugin, const LilvPort* port, const LilvNode* property)
{
    return gCalls.lilv_port_has_property ? gCalls.lilv_port_has_property(plugin, port, property) : false;
}

bool lilv_port_is_a(const LilvPlugin* plugin, const LilvPort* port, const LilvNode* port_class)
{
    return gCalls.lilv_port_is_a ? gCalls.lilv_port_is_a(plugin, port, port_class) : false;
}

void lilv_world_free(LilvWorld* world)
{
    if (gCalls.lilv_world_free)
        gCalls.lilv_world_free(world);
}

LilvNode* lilv_world_get(LilvWorld* world, const LilvNode* subject, const LilvNode* predicate, const LilvNode* object)
{
    return gCalls.lilv_world_get ? gCalls.lilv_world_get(world, subject, predicate, object) : nullptr;
}

// The collection belongs to the world and is not freed by the caller; it must not be used after
// lilv_world_free.
const LilvPlugins* lilv_world_get_all_plugins(const LilvWorld* world)
{
    return gCalls.lilv_world_get_all_plugins ? gCalls.lilv_world_get_all_plugins(world) : nullptr;
}

void lilv_world_load_all(LilvWorld* world)
{
    if (gCalls.lilv_world_load_all)
        gCalls.lilv_world_load_all(world);
}

// Every other lilv object comes from a world, so the null returned here is where a host notices
// first that lilv is not available.
LilvWorld* lilv_world_new(void)
{
    return gCalls.lilv_world_new ? gCalls.lilv_world_new() : nullptr;
}
