// Stands in for Chromium behind the host: reads NUL-ended requests on fd 3 and
// answers on fd 4, with a few methods of its own that let tests drive it.
#include <unistd.h>

#include <string>
#include <vector>

#include "Cbor.h"
#include "Framing.h"

using json = nlohmann::json;

namespace {

// write may take part of the text, so the loop resumes at done until the rest is out. A result of
// 0 or less ends the whole process with status 0. Empty text writes nothing.
void Write(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(4, text.data() + done, text.size() - done);
    if (n <= 0) _exit(0);
    done += static_cast<size_t>(n);
  }
}

// Set from the arguments before the first request is read, and left alone after that.
bool cbor = false;  // --remote-debugging-pipe=cbor: envelopes both ways, no NULs

void Send(const json& message) {
  std::string text;
  if (cbor)
    text = devtools::cbor::EncodeMessage(message);
  else
    devtools::AppendMessage(message, &text);
  Write(text);
}

}  // namespace

int main(int argc, char** argv) {
  json args = json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    // The |= keeps the flag set once an argument has matched, whatever follows it.
    cbor |= std::string(argv[i]) == "--remote-debugging-pipe=cbor";
  }
  json log = json::array();
  int sessions = 0, targets = 0;
  json created;  // the last Target.createTarget's params
  bool closing = false;
  devtools::MessageReader reader;
  for (;;) {
    if (reader.ReadFrom(3) != devtools::MessageReader::Status::kData)
      return 0;  // pipe closed: exit like Chromium
    std::string_view text;
    bool broken = false;
    // One read may bring several requests, so the complete ones are drained before the next read
    // blocks.
    while (cbor ? reader.NextEnvelope(&text, &broken) : reader.Next(&text)) {
      json request;
      // What cannot be decoded gets neither a reply nor a place in the log.
      if (!(cbor ? devtools::cbor::Decode(text, &request) : devtools::ParseJson(text, &request))) continue;
      std::string method = request.value("method", "");
      json params = request.value("params", json::object());
      // Logged before it is handled, so Fake.log finds its own call in the list it returns, and
      // Fake.silent is listed too.
      log.push_back(method);
      json reply = {{"id", request["id"]}};
      if (request.contains("sessionId")) reply["sessionId"] = request["sessionId"];
      if (method == "Target.attachToTarget") {
        // Ids count up from S1, and targets below from T1, so tests can name them beforehand.
        reply["result"] = {{"sessionId", "S" + std::to_string(++sessions)}};
      } else if (method == "Target.createTarget" && closing) {
        // As Chromium while it closes: no new window, and gone soon after.
        reply["error"] = {{"code", -32000}, {"message", "Failed to open a new tab"}};
        // The return below skips the common Send at the end. The 300 ms pause leaves a spell in
        // which the browser has refused but is still alive.
        Send(reply);
        usleep(300000);
        return 0;
      } else if (method == "Fake.closing") {
        closing = true;
        reply["result"] = json::object();
      } else if (method == "Target.createTarget") {
        created = params;
        reply["result"] = {{"targetId", "T" + std::to_string(++targets)}};
      } else if (method == "Fake.created") {
        reply["result"] = {{"params", created}};
      } else if (method == "Fake.argv") {
        reply["result"] = {{"argv", args}, {"pid", getpid()}};
      } else if (method == "Fake.log") {
        reply["result"] = {{"methods", log}};
      } else if (method == "Fake.emit") {
        // The event is written before the reply, so a caller that has the reply knows the event is
        // already on its way.
        Send(params["event"]);
        reply["result"] = json::object();
      } else if (method == "Fake.raw") {
        std::string raw = params.value("text", "");
        if (cbor) {  // still framed as an envelope, so only its content is damaged
          // The length goes out with its highest byte first: for the 7 bytes of "{broken" it is 0,
          // 0, 0, 7.
          uint32_t size = static_cast<uint32_t>(raw.size());
          raw = std::string("\xd8\x18\x5a", 3) + char(size >> 24) + char(size >> 16) + char(size >> 8) +
                char(size) + raw;
          Write(raw);
        } else {
          Write(raw + std::string(1, '\0'));
        }
        reply["result"] = json::object();
      } else if (method == "Fake.big") {
        reply["result"] = {{"value", std::string(params.value("size", 0), 'x')}};
      } else if (method == "Fake.fail") {
        reply["error"] = {{"code", -32000}, {"message", "it failed"}};
      } else if (method == "Fake.silent") {
        // Skips the Send below, so the caller is left waiting.
        continue;
      } else if (method == "Fake.exit") {
        return 0;
      } else {
        // Other methods, such as the tests' Echo, get their own name and params back.
        reply["result"] = {{"method", method}, {"params", params}};
      }
      Send(reply);
    }
  }
}
