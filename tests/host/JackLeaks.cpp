// The sanitizer build's leak check, told about the blocks that the JACK
// client library's metadata database (Berkeley DB) keeps when its folder in
// /dev/shm has gone with a server that another test stopped: not ours, and
// not freeable from here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdb-5.3.so\n";
}
