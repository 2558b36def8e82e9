// The command-line options of the tools: GNU long options (`--key value`,
// `--key=value`, flags) parsed with getopt_long, and checked numbers.
// Header-only, so every tool can use it without a library of its own.
#pragma once

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orbel {
namespace tools {

enum OptionKind { kFlag, kValue };

struct Option {
    const char* name;  // without the leading "--"
    OptionKind kind;
    int id;  // handed to the callback; any value but 0, '?' and ':'
};

// Calls on_option(id, value) for every option in the order given (value is
// null for a flag) and appends the other arguments to *positional. Scanning
// starts at argv[first] (1, or 2 after a command word). False, with a
// message on stderr, for an unknown option, a missing value or a value the
// callback refuses.
inline bool ParseOptions(int argc, char** argv, const Option* options, size_t count,
                         std::vector<std::string>* positional,
                         const std::function<bool(int id, const char* value)>& on_option,
                         int first = 1) {
    std::vector<option> table;
    for (size_t i = 0; i < count; ++i)
        table.push_back({options[i].name, options[i].kind == kValue ? required_argument : no_argument,
                         nullptr, options[i].id});
    table.push_back({nullptr, 0, nullptr, 0});
    // The program's name, then the arguments from `first` on, in a copy that
    // getopt may reorder.
    std::vector<char*> args = {argv[0]};
    for (int i = first; i < argc; ++i) args.push_back(argv[i]);
    const int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    optind = 0;  // a fresh scan on every call
    opterr = 1;  // getopt names an unknown option or a missing value
    int index = 0;
    for (;;) {
        index = -1;
        // "-": arguments that are not options come back in order as 1.
        const int c = getopt_long(n, args.data(), "-", table.data(), &index);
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
    for (int i = optind; i < n; ++i)  // after "--"
        if (positional) positional->push_back(args[static_cast<size_t>(i)]);
    return true;
}

inline bool ParseLong(const char* text, long low, long high, long* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

inline bool ParseDouble(const char* text, double low, double high, double* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
    *out = v;
    return true;
}

// The `--key value` options named in `names` into *values (the last one
// given wins); other arguments into *positional, or refused when positional
// is null. Scanning starts at argv[first]. False, with a message on stderr,
// for an unknown option or a missing value.
inline bool ParseKeyValues(int argc, char** argv, int first, const std::vector<std::string>& names,
                           std::map<std::string, std::string>* values,
                           std::vector<std::string>* positional = nullptr) {
    std::vector<Option> options;
    for (size_t i = 0; i < names.size(); ++i)
        options.push_back({names[i].c_str(), kValue, static_cast<int>(256 + i)});
    bool stray = false;
    std::vector<std::string> rest;
    const bool ok = ParseOptions(
        argc, argv, options.data(), options.size(), &rest,
        [&](int id, const char* value) {
            (*values)[names[static_cast<size_t>(id - 256)]] = value;
            return true;
        },
        first);
    if (positional)
        positional->insert(positional->end(), rest.begin(), rest.end());
    else if (!rest.empty()) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], rest.front().c_str());
        stray = true;
    }
    return ok && !stray;
}

}  // namespace tools
}  // namespace orbel
