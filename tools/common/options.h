// The command-line options of the tools: GNU long options (`--key value`,
// `--key=value`, flags) parsed with getopt_long, and checked numbers.
#pragma once

#include <cstddef>
#include <functional>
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
// null for a flag) and appends the other arguments to *positional. False,
// with a message on stderr, for an unknown option, a missing value or a
// value the callback refuses.
bool ParseOptions(int argc, char** argv, const Option* options, size_t count,
                  std::vector<std::string>* positional,
                  const std::function<bool(int id, const char* value)>& on_option);

// A whole decimal number / a finite number within [low, high]; false (and
// *out unchanged) otherwise.
bool ParseLong(const char* text, long low, long high, long* out);
bool ParseDouble(const char* text, double low, double high, double* out);

}  // namespace tools
}  // namespace orbel
