// Command-line options of the tools (options.h).
#include "tools/common/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orbel {
namespace tools {

// Options go to on_option as they are met, so callbacks made before a failure have already taken
// effect. An id must not be -1, 1, '?' or ':', since the loop handles those results itself.
bool ParseOptions(int argc, char** argv, const Option* options, size_t count,
                  std::vector<std::string>* positional,
                  const std::function<bool(int id, const char* value)>& on_option) {
    std::vector<option> table;
    for (size_t i = 0; i < count; ++i)
        table.push_back({options[i].name, options[i].kind == kValue ? required_argument : no_argument,
                         nullptr, options[i].id});
    // getopt_long has no count argument and stops at this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});
    optind = 1;  // a fresh scan on every call
    opterr = 1;  // getopt names an unknown option or a missing value
    int index = 0;
    for (;;) {
        // Reset so that a failure message cannot name an earlier option.
        index = -1;
        // "-": arguments that are not options come back in order as 1.
        const int c = getopt_long(argc, argv, "-", table.data(), &index);
        if (c == -1) break;
        if (c == 1) {
            if (positional) positional->push_back(optarg);
            continue;
        }
        if (c == '?' || c == ':') return false;
        if (!on_option(c, optarg)) {
            const char* name = index >= 0 ? table[static_cast<size_t>(index)].name : "?";
            std::fprintf(stderr, "%s: invalid value '%s' for --%s\n", argv[0],
                         optarg ? optarg : "", name);
            return false;
        }
    }
    for (int i = optind; i < argc; ++i)  // after "--"
        if (positional) positional->push_back(argv[i]);
    return true;
}

// Base 10 only, bounds inclusive; *out is written only on success.
bool ParseLong(const char* text, long low, long high, long* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // strtol signals overflow through errno, hence the clearing above; "12x" stops at 'x' and is
    // refused.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// Same contract as ParseLong, for finite values.
bool ParseDouble(const char* text, double low, double high, double* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // NaN compares false with both bounds, so only isfinite refuses it.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace tools
}  // namespace orbel
