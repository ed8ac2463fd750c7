// A shared object that looks like an add-on but lacks the entry.

extern "C" __attribute__((visibility("default"))) int not_the_entry()
{
    return 42;
}
