// The platform's trace routine: a printf-style wide format in the platform's
// dialect (%s wide string, %S narrow string, %I32d and %I64d sized integers),
// formatted into a buffer of 512 wide characters (longer text is cut), with
// a newline appended, written to the debugger output. Here the output is a
// replaceable sink; by default it goes nowhere, like debugger output with no
// debugger listening.
#pragma once

#include <cstdarg>
#include <string>

namespace orbel {
namespace platform {

constexpr int kTraceBufferLength = 512;  // wide characters, terminator included

void Trace(const wchar_t* format, ...);
void TraceV(const wchar_t* format, va_list args);

// Receives each finished message (newline included). Null restores the
// default. The sink is called from the exports' threads, one call at a time.
using TraceSink = void (*)(const wchar_t* text, void* user);
void SetTraceSink(TraceSink sink, void* user);

// The format with the platform's directives rewritten for the C library's
// wide printf: %s -> %ls, %S -> %s, %I32d -> %d, %I64d -> %lld (and the
// same for i, u, x, X). Exposed for its tests.
std::wstring TranslateTraceFormat(const wchar_t* format);

}  // namespace platform
}  // namespace orbel
