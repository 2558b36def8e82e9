// The shipped library, loaded as a host loads it: exactly the six entry
// points are exported, and they answer from a fresh state.
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef FRAMEPORT_LIBRARY
#error "FRAMEPORT_LIBRARY names the shared library under test"
#endif

namespace {

// The defined global symbols of the library's dynamic symbol table.
std::set<std::string> DynamicExports(const std::string& path) {
    // Reads the whole file into memory. One that cannot be opened gives an empty vector and so an
    // empty set, which fails the comparison in the test.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    // The structures used below have the 64-bit layout, so anything but a 64-bit ELF file gives an
    // empty set.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    // A header that lies beyond the end of the file comes back zeroed. Its type is then not
    // SHT_DYNSYM, so the loop passes over it.
    auto section = [&](size_t i) {
        Elf64_Shdr sh{};
        size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof(sh) <= file.size()) std::memcpy(&sh, file.data() + at, sizeof(sh));
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        // For a symbol table, sh_link is the index of the section with its names.
        Elf64_Shdr strtab = section(sh.sh_link);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            size_t at = sh.sh_offset + k * sizeof(Elf64_Sym);
            if (at + sizeof(sym) > file.size()) break;
            std::memcpy(&sym, file.data() + at, sizeof(sym));
            const int bind = ELF64_ST_BIND(sym.st_info);
            // An undefined symbol is one the library imports, and a local one cannot be linked
            // against from outside, so neither counts as an export. Weak definitions do count.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (strtab.sh_offset + sym.st_name >= file.size()) continue;
            // st_name is an offset into the string table, and the name runs from there to its
            // terminating zero.
            names.insert(std::string(file.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

// Comparing sets catches an extra export as well as a missing one. The library is then loaded and
// called through dlsym pointers alone, so the types below have to match the real signatures.
TEST(FrameportExports, TheLibraryExportsExactlyTheSixEntryPoints) {
    const std::set<std::string> expected = {
        "vantsensors_init",           "vantsensors_start",          "vantsensors_stop",
        "vantsensors_is_updated_frame", "vantsensors_get_frame_size", "vantsensors_get_frame_byteArray",
    };
    EXPECT_EQ(DynamicExports(FRAMEPORT_LIBRARY), expected);

    // RTLD_NOW makes an unresolved symbol fail here and not at a later call, and RTLD_LOCAL keeps
    // the library's names out of the global lookup.
    void* lib = dlopen(FRAMEPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : expected) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "orbel_init"), nullptr);

    using Init = int32_t (*)(int32_t);
    using NoArgs = int32_t (*)();
    using Size = int32_t (*)(int32_t*, int32_t*);
    using Bytes = uint8_t* (*)(int32_t*, int32_t*, int32_t*, int32_t*, int64_t*);
    auto init = reinterpret_cast<Init>(dlsym(lib, "vantsensors_init"));
    auto start = reinterpret_cast<NoArgs>(dlsym(lib, "vantsensors_start"));
    auto stop = reinterpret_cast<NoArgs>(dlsym(lib, "vantsensors_stop"));
    auto poll = reinterpret_cast<NoArgs>(dlsym(lib, "vantsensors_is_updated_frame"));
    auto size = reinterpret_cast<Size>(dlsym(lib, "vantsensors_get_frame_size"));
    auto bytes = reinterpret_cast<Bytes>(dlsym(lib, "vantsensors_get_frame_byteArray"));
    ASSERT_TRUE(init && start && stop && poll && size && bytes);

    EXPECT_EQ(start(), 1);  // not initialised
    EXPECT_EQ(init(9), 1);
    EXPECT_EQ(init(1), 0);
    // A sensor is selected by now but not started, so stop is refused and the poll after it finds
    // nothing.
    EXPECT_EQ(stop(), 1);
    EXPECT_EQ(poll(), 1);
    // Preset to 5 so that the zeros below must have been written by the calls.
    int32_t w = 5, h = 5, count = 5, format = 5;
    int64_t stamp = 5;
    EXPECT_EQ(size(&w, &h), 1);
    EXPECT_EQ(bytes(&w, &h, &count, &format, &stamp), nullptr);
    EXPECT_EQ(w + h + count + format, 0);
    EXPECT_EQ(stamp, 0);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(dlclose(lib), 0);  // unloads with its start completing or done
}

}  // namespace
