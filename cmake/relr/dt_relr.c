// Names the C library's version of packed relative relocations, so that the
// loader, which refuses a file packed so without it, takes ours: lld adds it
// only from version 15 on. Only a name: no code or data.
__asm__(".globl GLIBC_ABI_DT_RELR");
