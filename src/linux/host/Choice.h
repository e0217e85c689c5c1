// Which browser the host starts: one named outright, else the user's default
// when we can read it, else the first we know on PATH.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace browser {

enum class Kind { kChromium, kFirefox };

// What the choice reads, gathered by ChooseForThisProcess or given by a test.
struct Inputs {
  std::string forced;           // TARNWICK_BROWSER
  std::string defaultBrowser;   // `xdg-settings get default-web-browser`: a desktop file name
  std::string browserVariable;  // $BROWSER: commands separated by ':'
  // The full path of a program name on PATH, empty when it is not there.
  std::function<std::string(const std::string& name)> onPath;
  // Whether a path names a program we may run.
  std::function<bool(const std::string& path)> executable;
};

struct Choice {
  bool ok = false;
  Kind kind = Kind::kChromium;
  std::string path;
  std::string error;  // one line, when not ok
};

// Firefox by the program's name ("firefox", "firefox-esr", "/opt/firefox/firefox-bin"),
// else the Chromium family: any other program named outright is taken to speak DevTools.
Kind KindOf(std::string_view program);
const char* KindName(Kind kind);

Choice Choose(const Inputs& inputs);

// The same from this process's environment, PATH and the desktop's setting
// (xdg-settings, given two seconds at most; skipped when TARNWICK_BROWSER is set).
Choice ChooseForThisProcess();

}  // namespace browser
