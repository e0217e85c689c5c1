// The program entry.
#include <clocale>
#include <cstdio>
#include <string>

#include "app/Platform.h"
#include "app/Unit1.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Tested before TVclUnits starts the toolkit; a refusal goes to stderr with exit code 1.
  if (const std::string why = PlatformSession::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "tarnwick: %s\n", why.c_str());
    return 1;
  }
  TVclUnits units(argc, argv);
  const PlatformSession platform;
  // An exception from start-up or the message loop ends the program quietly, still with exit code
  // 0.
  try {
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->Run();
  } catch (...) {
  }
  return 0;
}
