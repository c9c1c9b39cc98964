// Processor features the library asks about.
#pragma once

// 1 when CPUID leaf 1 reports the AES instructions (ECX bit 25), else 0.
int ruxi_cpu_has_aes();
