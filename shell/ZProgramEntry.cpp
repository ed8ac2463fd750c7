// What makes a shared object a program too: the dynamic loader's name in an
// .interp section (so the kernel starts the file through it), and an entry
// point that does what the C start files would, calling
// __libc_start_main with the program's main, so that constructors run and
// the stack is aligned for the first call. The file stays an ordinary
// shared object for dlopen (no PIE flag).

#include "AddOnInstallApp.h"

#ifndef ZMEDIA_LOADER
#error "ZMEDIA_LOADER: the dynamic loader's path, found at configure time"
#endif

extern "C" {

__attribute__((section(".interp"), used)) const char zmediaInterpreter[] = ZMEDIA_LOADER;

__attribute__((visibility("hidden"), used)) int ZProgramMain(int argc, char** argv, char** envp)
{
    return AddOnInstallAppMain();
}

}  // extern "C"

// Entered with the stack as the kernel leaves it: argc, then argv, then
// the environment; %rdx holds the loader's finaliser.
asm(R"(
    .text
    .globl zmedia_program_start
    .hidden zmedia_program_start
    .type zmedia_program_start, @function
zmedia_program_start:
    xorl %ebp, %ebp
    movq %rdx, %r9
    popq %rsi
    movq %rsp, %rdx
    andq $-16, %rsp
    pushq %rax
    pushq %rsp
    xorl %r8d, %r8d
    xorl %ecx, %ecx
    leaq ZProgramMain(%rip), %rdi
    call *__libc_start_main@GOTPCREL(%rip)
    hlt
    .size zmedia_program_start, . - zmedia_program_start
)");
