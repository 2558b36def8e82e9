/* The shared libraries are composed of static archives; CMake needs one
   source of their own for each. */
typedef int orbel_empty_translation_unit;
