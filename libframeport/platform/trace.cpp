#include "libframeport/platform/trace.h"

#include <cwchar>
#include <mutex>
#include <vector>

namespace orbel {
namespace platform {
namespace {

struct SinkSlot {
    std::mutex mutex;
    TraceSink sink = nullptr;
    void* user = nullptr;
};

SinkSlot& TheSink() {
    static SinkSlot slot;
    return slot;
}

bool IsFlagOrWidth(wchar_t c) {
    return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'.' || c == L'*' ||
           (c >= L'0' && c <= L'9');
}

// The C library's length modifier for a 64-bit integer argument (int64_t).
const wchar_t* Length64() { return sizeof(long) == 8 ? L"l" : L"ll"; }

// Formats into a buffer large enough for the whole text: the C library's
// wide printf gives no length on overflow, so the buffer grows until it fits.
bool FormatAll(const std::wstring& format, va_list args, std::vector<wchar_t>* out) {
    for (size_t size = kTraceBufferLength; size <= (1u << 20); size *= 4) {
        out->assign(size, L'\0');
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(out->data(), size, format.c_str(), copy);
        va_end(copy);
        if (n >= 0) return true;
    }
    return false;
}

}  // namespace

std::wstring TranslateTraceFormat(const wchar_t* format) {
    std::wstring out;
    if (!format) return out;
    for (const wchar_t* p = format; *p; ++p) {
        out += *p;
        if (*p != L'%') continue;
        ++p;
        if (*p == L'%') {
            out += L'%';
            continue;
        }
        while (*p && IsFlagOrWidth(*p)) out += *p++;
        bool sized = false;
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            out += Length64();
            p += 3;
            sized = true;
        } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
            p += 3;
            sized = true;
        }
        if (!*p) break;
        if (!sized && *p == L's') {
            out += L"ls";  // the platform's %s takes a wide string
        } else if (!sized && *p == L'S') {
            out += L's';  // ... and %S a narrow one
        } else {
            out += *p;
        }
    }
    return out;
}

void TraceV(const wchar_t* format, va_list args) {
    if (!format) return;
    std::wstring translated = TranslateTraceFormat(format);
    std::vector<wchar_t> text;
    if (!FormatAll(translated, args, &text)) {
        // Unformattable arguments (an invalid narrow string): the bare format.
        text.assign(format, format + std::wcslen(format) + 1);
    }
    std::wstring message(text.data());
    if (message.size() > kTraceBufferLength - 1) message.resize(kTraceBufferLength - 1);
    message += L'\n';

    SinkSlot& slot = TheSink();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.sink) slot.sink(message.c_str(), slot.user);
}

void Trace(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(format, args);
    va_end(args);
}

void SetTraceSink(TraceSink sink, void* user) {
    SinkSlot& slot = TheSink();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.sink = sink;
    slot.user = user;
}

}  // namespace platform
}  // namespace orbel
