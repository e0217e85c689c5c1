// Keeps the document model's type libraries loaded for the life of the
// object. Wine marshals those interfaces from their type libraries and loads
// a library anew whenever its last reference goes (about 100 ms a time), so a
// process that holds them makes each cross-process call far cheaper.
#pragma once

// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <cstdio>

class HeldTypeLibraries {
 public:
  HeldTypeLibraries() {
    struct Library {
      const char* name;
      GUID id;
      WORD major, minor;
    };
    // mshtml's (the document, its windows and elements) and shdocvw's (the browser).
    static const Library kLibraries[] = {
        {"mshtml", {0x3050F1C5, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}}, 4, 0},
        {"shdocvw", {0xEAB22AC0, 0x30C1, 0x11CF, {0xA7, 0xEB, 0x00, 0x00, 0xC0, 0x5B, 0xAE, 0x0B}}, 1, 1},
    };
    for (std::size_t i = 0; i < 2; ++i) {
      if (FAILED(LoadRegTypeLib(kLibraries[i].id, kLibraries[i].major, kLibraries[i].minor, 0, &held_[i]))) {
        std::fprintf(stderr, "the %s type library does not load\n", kLibraries[i].name);
        held_[i] = nullptr;
      }
    }
  }
  HeldTypeLibraries(const HeldTypeLibraries&) = delete;
  HeldTypeLibraries& operator=(const HeldTypeLibraries&) = delete;
  ~HeldTypeLibraries() {
    for (ITypeLib* library : held_)
      if (library) library->Release();
  }
  bool Complete() const { return held_[0] && held_[1]; }

 private:
  ITypeLib* held_[2] = {};
};
