// The instruction set the kernels' own loops (segment preparation, accumulation) are compiled
// for, chosen once per process from what the processor supports. The loops are element-wise or
// summed in fixed lanes and the engine never contracts a multiply and an add, so every version
// gives the same bits; only the speed differs. AVGSPEC_ISA=baseline|avx2|avx512 forces one
// (an unsupported choice falls back to the best supported), for the tests that compare them.
#ifndef AVGSPEC_ENGINE_ISA_DISPATCH_HPP
#define AVGSPEC_ENGINE_ISA_DISPATCH_HPP

#include <cstdlib>
#include <cstring>

namespace engine_detail {

enum class isa_level : int { baseline = 0, avx2 = 1, avx512 = 2 };

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define AVGSPEC_ISA_CLONES 1
inline isa_level best_supported_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return isa_level::avx512;
    if (__builtin_cpu_supports("avx2")) return isa_level::avx2;
    return isa_level::baseline;
}
#else
#define AVGSPEC_ISA_CLONES 0
inline isa_level best_supported_isa() { return isa_level::baseline; }
#endif

inline isa_level choose_isa() {
    const isa_level best = best_supported_isa();
    const char* forced = std::getenv("AVGSPEC_ISA");
    if (!forced) return best;
    isa_level want = best;
    if (std::strcmp(forced, "baseline") == 0) want = isa_level::baseline;
    if (std::strcmp(forced, "avx2") == 0) want = isa_level::avx2;
    if (std::strcmp(forced, "avx512") == 0) want = isa_level::avx512;
    return static_cast<int>(want) <= static_cast<int>(best) ? want : best;
}

inline isa_level kernel_isa() {
    static const isa_level chosen = choose_isa();
    return chosen;
}

inline const char* isa_name(isa_level isa) {
    switch (isa) {
        case isa_level::avx2: return "avx2";
        case isa_level::avx512: return "avx512";
        default: return "baseline";
    }
}

}  // namespace engine_detail

#endif
