// Which path the kernels written with SSE2 intrinsics take. Every such kernel has a scalar
// fallback that gives the same result, bit for bit, and takes its path as a template argument
// (`bool Sse2`): the SSE2 loop is compiled wherever the compiler targets SSE2 (every x86-64),
// and the fallback everywhere. The package itself runs kUseSse2; defining ZYVRA_NO_SIMD (the
// CMake option of that name, or `make test-clang`) makes it run the fallbacks, as on a machine
// without SSE2, so that they are tested here through the whole suite. The private module
// _core_kernels runs both paths side by side in any build.
#pragma once

namespace zyvra {

#if defined(__SSE2__) && !defined(ZYVRA_NO_SIMD)
inline constexpr bool kUseSse2 = true;
#else
inline constexpr bool kUseSse2 = false;
#endif

}  // namespace zyvra
