// Every program carries its product version in an ELF note ("Tessaline", type 1), so that the
// operator's About box can read the version of a program file without running it.
#ifndef TESS_PROGRAM_VERSION
#error "TESS_PROGRAM_VERSION must be defined by the build"
#endif

#define TESS_STRINGIFY2(x) #x
#define TESS_STRINGIFY(x) TESS_STRINGIFY2(x)

__asm__(".pushsection .note.tessaline.version,\"a\",@note\n"
        ".balign 4\n"
        ".long 2f - 1f\n"  // name size, NUL included
        ".long 4f - 3f\n"  // descriptor size, NUL included
        ".long 1\n"        // type: product version
        "1: .asciz \"Tessaline\"\n"
        "2: .balign 4\n"
        "3: .asciz \"" TESS_STRINGIFY(TESS_PROGRAM_VERSION) "\"\n"
        "4: .balign 4\n"
        ".popsection\n");
