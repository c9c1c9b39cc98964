// Processor features the library asks about.
#pragma once

// 1 when CPUID leaf 1 reports the AES instructions (ECX bit 25), else 0.
int ruxi_cpu_has_aes();

// A pause inside a spin: lets the sibling hyperthread run and eases the exit from the loop.
inline void ruxi_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
