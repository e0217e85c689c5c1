// The program entry.
#include <clocale>

#include "app/Platform.h"
#include "app/Unit1.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  TVclUnits units(argc, argv);
  const PlatformSession platform;
  try {
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->Run();
  } catch (...) {
  }
  return 0;
}
