// Where a Firefox started with --remote-debugging-port listens.
#include <fstream>
#include <sstream>

#include "Bidi.h"

namespace bidi {

namespace {

bool LocalHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

bool ValidPort(long port) { return port > 0 && port <= 65535; }

}  // namespace

// Port and error are each written only on their own outcome, so a caller's port keeps its value
// after a failure.
bool ParseServerFile(std::string_view text, int* port, std::string* error) {
  // With exceptions turned off, bad or empty text parses to a discarded value, which the is_object
  // test refuses.
  nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
  if (!file.is_object()) {
    *error = "WebDriverBiDiServer.json is not a JSON object";
    return false;
  }
  auto host = file.find("ws_host"), number = file.find("ws_port");
  if (host == file.end() || !host->is_string() || number == file.end() || !number->is_number_integer()) {
    *error = "WebDriverBiDiServer.json lacks ws_host or ws_port";
    return false;
  }
  if (!LocalHost(host->get_ref<const std::string&>())) {
    *error = "Firefox listens on " + host->get<std::string>() + ", not on this machine's loopback";
    return false;
  }
  long value = number->get<long>();
  if (!ValidPort(value)) {
    *error = "bad ws_port " + std::to_string(value);
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

bool ParseListeningLine(std::string_view line, int* port, std::string* error) {
  static constexpr std::string_view kSays = "WebDriver BiDi listening on ws://";
  size_t at = line.find(kSays);
  if (at == std::string_view::npos) {
    *error = "not the listening line";
    return false;
  }
  std::string_view rest = line.substr(at + kSays.size());
  // The search runs backwards from the end of the authority, so a colon in a path after it is not
  // taken for the port's.
  size_t colon = rest.rfind(':', rest.find_first_of("/ \r\n"));
  if (colon == std::string_view::npos) {
    *error = "no port in the listening line";
    return false;
  }
  std::string_view host = rest.substr(0, colon);
  if (!LocalHost(host)) {
    *error = "Firefox listens on " + std::string(host) + ", not on this machine's loopback";
    return false;
  }
  long value = 0;
  size_t digits = 0;
  // Six digits at most keep value from overflowing. A seventh is left at after, where the test
  // below refuses it as no valid end of a port.
  for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && digits < 6; ++i, ++digits)
    value = value * 10 + (rest[i] - '0');
  size_t after = colon + 1 + digits;
  if (digits == 0 || !ValidPort(value) ||
      (after < rest.size() && rest[after] != '/' && rest[after] != '\r' && rest[after] != '\n' &&
       rest[after] != ' ')) {
    *error = "bad port in the listening line: " + std::string(rest.substr(colon + 1));
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

bool ReadServerFile(const std::string& profileDir, int* port, std::string* error) {
  const std::string path = profileDir + "/WebDriverBiDiServer.json";
  std::ifstream in(path);
  if (!in) {
    *error = path + ": not there (Firefox not started with --remote-debugging-port, or not listening yet)";
    return false;
  }
  // An empty file gives empty text, which ParseServerFile then refuses as no JSON object.
  std::stringstream text;
  text << in.rdbuf();
  if (!ParseServerFile(text.str(), port, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace bidi
