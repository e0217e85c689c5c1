// The choice of browser on made-up machines: what PATH holds, the desktop's
// default and the two variables.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Choice.h"

namespace browser {
namespace {

struct Case {
  const char* name;
  std::string forced, defaultBrowser, browserVariable;
  std::set<std::string> onPath;  // program names in /usr/bin
  std::string expected;          // the path chosen, or "error: ..."
  Kind kind = Kind::kChromium;
};

// Debian's real Chromium lives beside its wrapper script.
const std::set<std::string> kDebian = {"chromium", "firefox-esr"};

// clang-format off
const Case kCases[] = {
  // Named outright: either kind, whatever the default says.
  {"ForcedFirefoxByPath", "/usr/bin/firefox-esr", "chromium.desktop", "", kDebian,
   "/usr/bin/firefox-esr", Kind::kFirefox},
  {"ForcedFirefoxByName", "firefox-esr", "", "", kDebian, "/usr/bin/firefox-esr", Kind::kFirefox},
  {"ForcedChromiumIsTakenAsGiven", "/usr/bin/chromium", "", "", kDebian, "/usr/bin/chromium"},
  {"ForcedOtherProgramSpeaksDevTools", "/opt/fake/browser", "", "", {}, "/opt/fake/browser"},
  {"ForcedMissing", "/nonexistent/browser", "", "", kDebian,
   "error: TARNWICK_BROWSER: /nonexistent/browser is not a program"},
  {"ForcedNameNotOnPath", "brave", "", "", kDebian, "error: TARNWICK_BROWSER: brave is not a program"},
  // The desktop's default, when it is one we know and it is there.
  {"DefaultChromiumSkipsItsWrapper", "", "chromium.desktop", "", kDebian, "/usr/lib/chromium/chromium"},
  {"DefaultChromeBeforePathOrder", "", "google-chrome.desktop", "", {"chromium", "google-chrome-stable"},
   "/usr/bin/google-chrome-stable"},
  {"DefaultFirefox", "", "firefox-esr.desktop", "", kDebian, "/usr/bin/firefox-esr",
   Kind::kFirefox},
  {"DefaultNotInstalledFallsThrough", "", "brave-browser.desktop", "", {"microsoft-edge"},
   "/usr/bin/microsoft-edge"},
  {"DefaultUnknownFallsThrough", "", "org.gnome.Epiphany.desktop", "", {"firefox"}, "/usr/bin/firefox",
   Kind::kFirefox},
  // $BROWSER: the first browser we know that is there, arguments and all.
  {"BrowserVariableSkipsUnknownAndMissing", "", "", "w3m:brave %s:google-chrome --incognito %s",
   {"chromium", "google-chrome"}, "/usr/bin/google-chrome"},
  {"BrowserVariableByPath", "", "", "/usr/bin/firefox", {"chromium", "firefox"}, "/usr/bin/firefox",
   Kind::kFirefox},
  {"DefaultBeforeBrowserVariable", "", "chromium.desktop", "firefox", {"chromium", "firefox"},
   "/usr/lib/chromium/chromium"},
  // PATH: the Chromium family in its old order, then Firefox.
  {"PathChromiumFamilyFirst", "", "", "", {"firefox", "brave", "microsoft-edge-stable"},
   "/usr/bin/microsoft-edge-stable"},
  {"PathFirefoxEsrBeforeFirefox", "", "", "", {"firefox", "firefox-esr"}, "/usr/bin/firefox-esr",
   Kind::kFirefox},
  {"PathFirefoxAlone", "", "", "", {"firefox"}, "/usr/bin/firefox", Kind::kFirefox},
  {"NothingAtAll", "", "firefox.desktop", "w3m", {}, "error: no browser found: install chromium or firefox-esr"},
};
// clang-format on

class ChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChoiceTest, Chooses) {
  const Case& c = GetParam();
  Inputs inputs;
  inputs.forced = c.forced;
  inputs.defaultBrowser = c.defaultBrowser;
  inputs.browserVariable = c.browserVariable;
  inputs.onPath = [&](const std::string& name) { return c.onPath.count(name) ? "/usr/bin/" + name : ""; };
  inputs.executable = [&](const std::string& path) {
    if (path == "/usr/lib/chromium/chromium") return c.onPath.count("chromium") > 0;
    if (path == "/opt/fake/browser") return true;
    // A file of that name in the current folder, which a name must not reach.
    if (path.find('/') == std::string::npos) return true;
    return path.rfind("/usr/bin/", 0) == 0 && c.onPath.count(path.substr(9)) > 0;
  };
  Choice choice = Choose(inputs);
  if (c.expected.rfind("error: ", 0) == 0) {
    EXPECT_FALSE(choice.ok) << choice.path;
    EXPECT_EQ("error: " + choice.error, c.expected);
    return;
  }
  ASSERT_TRUE(choice.ok) << choice.error;
  EXPECT_EQ(choice.path, c.expected);
  EXPECT_EQ(KindName(choice.kind), KindName(c.kind));
}

INSTANTIATE_TEST_SUITE_P(Machines, ChoiceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(KindOf, FirefoxByItsName) {
  for (const char* firefox : {"firefox", "/usr/bin/firefox-esr", "/opt/firefox/firefox-bin"})
    EXPECT_EQ(KindOf(firefox), Kind::kFirefox) << firefox;
  // A folder named after Firefox does not make its program one.
  for (const char* other :
       {"chromium", "/usr/lib/chromium/chromium", "/home/firefox/bin/brave", "devtools-fake"})
    EXPECT_EQ(KindOf(other), Kind::kChromium) << other;
}

}  // namespace
}  // namespace browser
