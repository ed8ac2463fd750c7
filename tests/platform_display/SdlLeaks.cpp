// The sanitizer build's leak check, told about the one allocation the
// system's D-Bus library keeps for good once SDL has started it: not ours,
// and not freeable from here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
