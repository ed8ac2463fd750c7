/* LADSPA plugins made for the plugin tests, one behaviour each: a delay
 * that reports its length on a latency port, and plugins that crash, hang,
 * refuse to start or make sound from nothing. */
#include <ladspa.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxDelay = 64 };

/* The four pointers are the host's buffers, set by Connect; ring and at carry the delay line from
   one run call to the next. */
typedef struct {
    LADSPA_Data* frames;
    LADSPA_Data* latency;
    LADSPA_Data* in;
    LADSPA_Data* out;
    LADSPA_Data ring[kMaxDelay];
    unsigned long at;
} Plugin;

static LADSPA_Handle Instantiate(const LADSPA_Descriptor* d, unsigned long rate)
{
    (void)d;
    (void)rate;
    /* Zeroed memory matters: at starts at 0 and the ring holds silence, which RunLatent plays
       until real input is old enough. */
    return calloc(1, sizeof(Plugin));
}

static LADSPA_Handle Refuse(const LADSPA_Descriptor* d, unsigned long rate)
{
    (void)d;
    (void)rate;
    return NULL;
}

static void Connect(LADSPA_Handle h, unsigned long port, LADSPA_Data* data)
{
    Plugin* p = (Plugin*)h;
    switch (port) {
    case 0: p->frames = data; break;
    case 1: p->latency = data; break;
    case 2: p->in = data; break;
    case 3: p->out = data; break;
    }
}

static void Cleanup(LADSPA_Handle h)
{
    free(h);
}

/* out[n] = in[n - frames], silence before the start. */
static void RunLatent(LADSPA_Handle h, unsigned long count)
{
    Plugin* p = (Plugin*)h;
    unsigned long delay = (unsigned long)*p->frames;
    /* A delay of 64 would land on the slot just written and act as no delay, so 63 is the longest. */
    if (delay >= kMaxDelay)
        delay = kMaxDelay - 1;
    for (unsigned long i = 0; i < count; i++) {
        /* Stored before the read below, so a delay of 0 returns the current sample. */
        p->ring[p->at % kMaxDelay] = p->in[i];
        /* Adding kMaxDelay first keeps the unsigned sum from going below zero: with at 2 and delay
           5, slot (2 + 64 - 5) % 64 = 61 is read, still silent. */
        p->out[i] = p->ring[(p->at + kMaxDelay - delay) % kMaxDelay];
        p->at++;
    }
    *p->latency = (LADSPA_Data)delay;
}

static void RunCrash(LADSPA_Handle h, unsigned long count)
{
    Plugin* p = (Plugin*)h;
    /* volatile keeps the compiler from dropping the store through the null pointer. */
    volatile LADSPA_Data* nowhere = NULL;
    if (count > 0 && *p->frames >= 0)
        *nowhere = p->in[0];
}

static void RunHang(LADSPA_Handle h, unsigned long count)
{
    (void)h;
    (void)count;
    /* pause returns after a handled signal, so the loop puts it back to sleep, without using CPU
       time. */
    for (;;)
        pause();
}

static const LADSPA_PortDescriptor kPorts[] = {
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL, LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO, LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO};
static const char* const kNames[] = {"Frames", "latency", "Input", "Output"};
/* The default is the lower bound, 0 frames; the upper bound matches the clamp in RunLatent. */
static const LADSPA_PortRangeHint kHints[] = {
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MINIMUM, 0,
     kMaxDelay - 1},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0}};
/* A generator: audio out only. */
static const LADSPA_PortDescriptor kGeneratorPorts[] = {
    LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL, LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
    LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO, LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO};

/* Names, hints and the port count of 4 are shared, so every PORTS array needs four entries in the
   order of Connect's cases. */
#define PLUGIN(ID, LABEL, PORTS, MAKE, RUN)                                                                      \
    {ID,   LABEL, LADSPA_PROPERTY_HARD_RT_CAPABLE, "zmedia test plugin " LABEL, "zmedia tests", "None", 4, PORTS, \
     kNames, kHints, NULL, MAKE, Connect, NULL, RUN, NULL, NULL, NULL, Cleanup}

static const LADSPA_Descriptor kPlugins[] = {
    PLUGIN(990001, "zt_latent", kPorts, Instantiate, RunLatent),
    PLUGIN(990002, "zt_crash", kPorts, Instantiate, RunCrash),
    PLUGIN(990003, "zt_hang", kPorts, Instantiate, RunHang),
    PLUGIN(990004, "zt_refuse", kPorts, Refuse, RunLatent),
    PLUGIN(990005, "zt_generator", kGeneratorPorts, Instantiate, RunLatent),
};

/* The host counts up from 0 until it gets NULL, here at index 5. */
const LADSPA_Descriptor* ladspa_descriptor(unsigned long index)
{
    return index < sizeof kPlugins / sizeof kPlugins[0] ? &kPlugins[index] : NULL;
}
