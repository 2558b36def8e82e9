// The model loader: hands out the built-in models of the model table one at
// a time, in table order, each in as many independent classifier instances
// as the caller asks for (one per engine worker), and deletes instances.
//
// Its only state is the process-wide model counter (the table index of the
// next model to hand out, 0 to 16). Loading calls must not overlap: the
// engine makes them one at a time under its registration lock.
#pragma once

#include <cstdint>

namespace orbel {

class CascadeClassifier;

// Hands out the next model:
//   - null array and count 0: the query; returns the counter (models handed
//     out so far) and writes nothing;
//   - every model handed out: stores null in *name and returns 0;
//   - otherwise stores a fresh heap copy of "loadClass_<model>" in *name
//     (the caller frees it with free()), fills entries 0..count-1 of the
//     array with new instances of the model, advances the counter and
//     returns the number of models left after this one (0 after the last:
//     tell it from exhaustion by the name).
// Refused, with null stored in *name (when name is not null) and the array
// and counter untouched: a null name slot, a negative count, or a positive
// count with a null array (-1); memory running out for the name or an
// instance (-12; instances already built are deleted again).
int32_t aimei2ld(CascadeClassifier** instances, char** name, int32_t count);

// aimei2ld with the full count.
int32_t vantiroLibLoadN(CascadeClassifier** instances, char** name, int32_t count);
// aimei2ld with a count of 1.
int32_t vantiroLibLoad(CascadeClassifier** instances, char** name);

// Deletes the instance *instance through its virtual destructor when it is
// not null; the entry itself keeps its value. Always 0.
int32_t vantiroUnload(CascadeClassifier** instance);

// Rewinds the model counter to 0 so that a new engine start in the same
// process receives the models again; for the engine's shut-down, once every
// instance handed out has gone through vantiroUnload. 1 (nothing changes)
// while instances are still alive, else 0.
int32_t vantiroLibRewind();

}  // namespace orbel
