// tarnwick-floor-bench: the fewest DevTools round trips that give the four
// views of the page a browser window shows, on our own client. Every request
// that does not need an earlier answer goes out before any answer is awaited:
//
//   1  the targets (the page, by its title, and its out-of-process frames)
//   2  a session on each
//   3  each session's frame tree and an isolated world in its top frame; the
//      page's served source
//   4  an isolated world in every other frame; one evaluate in each top frame
//   5  one evaluate in every other frame
//
// Each evaluate returns the body's outer text and inner markup, the address of
// the owner of each of window.frames in index order (how the window's walk
// orders frames; a frame is matched to its owner by address) and, in the
// page's main frame, the root element's markup.
//
//   tarnwick-floor-bench --title TITLE [--runs N] [--warmup W] [--out DIR]
//   tarnwick-floor-bench --title TITLE --probe
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DevTools.h"
#include "WireCount.h"
#include "linux/host/Hosts.h"

namespace {

using json = nlohmann::json;

constexpr int kTimeoutMs = 30000;
constexpr char kSeparator[] =
    "\r\n*--------------------------------------------------------------------------*\r\n";
constexpr char kRead[] = R"((() => {
  const body = document.body;
  const owners = Array.from(document.querySelectorAll('iframe, frame, object, embed'));
  const kids = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    const owner = owners.find((o) => { try { return o.contentWindow === w; } catch (e) { return false; } });
    kids.push(owner ? (owner.src || owner.data || null) : null);
  }
  return [body ? body.outerText : null, body ? body.innerHTML : null, kids, ROOT];
})())";

struct Frame {
  std::string session, url, parent;
  bool top = false;  // the top frame of its session
  int world = 0;
  int worldRequest = 0, readRequest = 0;
  json read;  // [outer text, inner markup, owners' addresses, root markup]
  bool placed = false;
};

struct Views {
  std::string txt, src1, src2, src3;
};

void AddTree(const json& tree, const std::string& session, const std::string& parent, bool top,
             std::map<std::string, Frame>& frames, std::vector<std::string>& order) {
  const json& frame = tree["frame"];
  const std::string id = frame.value("id", "");
  Frame& f = frames[id];
  f.session = session;
  f.url = frame.value("url", "");
  if (!parent.empty() || f.parent.empty()) f.parent = parent.empty() ? frame.value("parentId", "") : parent;
  f.top = top;
  order.push_back(id);
  if (tree.contains("childFrames"))
    for (const json& child : tree["childFrames"]) AddTree(child, session, id, false, frames, order);
}

std::string Text(const Frame& f, int which) {
  if (!f.read.is_array() || f.read.size() < 3 || !f.read[which].is_string()) return {};
  return f.read[which].get<std::string>();
}

// The walk the window makes: the frame's body, then each of its frames.
void Walk(const std::string& id, int which, std::map<std::string, Frame>& frames, std::string& out,
          int depth) {
  Frame& f = frames[id];
  const bool hasBody = f.read.is_array() && f.read.size() >= 3 && f.read[which].is_string();
  if (hasBody) out += kSeparator + Text(f, which);
  if (!f.read.is_array() || f.read.size() < 3 || !f.read[2].is_array() || depth > 32) return;
  std::vector<std::string> used;
  for (const json& kid : f.read[2]) {
    if (!kid.is_string()) continue;
    // A frame of this one with that address: in this process, or out of it.
    std::string match;
    for (auto& [cid, c] : frames) {
      if (c.placed || c.url != kid.get<std::string>()) continue;
      if (c.parent == id || (c.top && c.parent.empty())) {
        match = cid;
        if (c.parent == id) break;
      }
    }
    if (match.empty()) continue;
    frames[match].placed = true;
    out += kSeparator;
    Walk(match, which, frames, out, depth + 1);
  }
}

std::optional<Views> Cycle(const std::string& title, std::string* error) {
  const std::size_t dash = title.rfind(" - ");
  if (dash == std::string::npos) {
    *error = "the title names no browser";
    return std::nullopt;
  }
  const std::string tab = title.substr(0, dash);

  std::unique_ptr<devtools::Connection> link;
  json page;
  std::vector<json> oopifs;
  for (const hosts::Host& host : hosts::ListHosts(error)) {
    auto connection = devtools::Connection::Open(host.socketPath, error);
    if (!connection) continue;
    // 1
    const devtools::Reply targets = connection->Call("Target.getTargets", json::object(), {}, kTimeoutMs);
    if (!targets.ok) continue;
    for (const json& info : targets.result["targetInfos"]) {
      if (info.value("type", "") == "page" && info.value("title", "") == tab) page = info;
      if (info.value("type", "") == "iframe") oopifs.push_back(info);
    }
    if (!page.is_null()) {
      link = std::move(connection);
      break;
    }
    oopifs.clear();
  }
  if (!link) {
    *error = "no page titled \"" + tab + "\"";
    return std::nullopt;
  }

  // 2
  std::vector<json> targets = {page};
  targets.insert(targets.end(), oopifs.begin(), oopifs.end());
  std::vector<int> attach;
  for (const json& t : targets)
    attach.push_back(link->Send("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}));
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < attach.size(); ++i) {
    const devtools::Reply r = link->Wait(attach[i], kTimeoutMs);
    if (!r.ok) {
      if (i == 0) {
        *error = "attach: " + r.error;
        return std::nullopt;
      }
      sessions.emplace_back();
      continue;
    }
    sessions.push_back(r.result["sessionId"].get<std::string>());
  }

  // 3
  std::string url = page.value("url", "");
  url = url.substr(0, url.find('#'));
  std::vector<int> trees, worlds;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].empty()) {
      trees.push_back(0);
      worlds.push_back(0);
      continue;
    }
    trees.push_back(link->Send("Page.getFrameTree", json::object(), sessions[i]));
    worlds.push_back(link->Send("Page.createIsolatedWorld",
                                {{"frameId", targets[i]["targetId"]}, {"worldName", "tarnwick"}},
                                sessions[i]));
  }
  link->Send("Page.enable", json::object(), sessions[0]);
  const int source =
      link->Send("Page.getResourceContent", {{"frameId", page["targetId"]}, {"url", url}}, sessions[0]);

  std::map<std::string, Frame> frames;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!trees[i]) continue;
    const devtools::Reply tree = link->Wait(trees[i], kTimeoutMs);
    const devtools::Reply world = link->Wait(worlds[i], kTimeoutMs);
    if (!tree.ok || !world.ok) continue;
    AddTree(tree.result["frameTree"], sessions[i], {}, true, frames, order);
    frames[targets[i]["targetId"].get<std::string>()].world = world.result["executionContextId"].get<int>();
  }
  Views views;
  const devtools::Reply content = link->Wait(source, kTimeoutMs);
  if (content.ok) views.src2 = content.result.value("content", "");

  // 4
  const std::string pageId = page["targetId"].get<std::string>();
  auto read = [&](const std::string& id, Frame& f) {
    std::string expression = kRead;
    expression.replace(expression.find("ROOT"), 4,
                       id == pageId ? "document.documentElement.outerHTML" : "null");
    f.readRequest =
        link->Send("Runtime.evaluate",
                   {{"expression", expression}, {"contextId", f.world}, {"returnByValue", true}}, f.session);
  };
  for (const std::string& id : order) {
    Frame& f = frames[id];
    if (f.top)
      read(id, f);
    else
      f.worldRequest =
          link->Send("Page.createIsolatedWorld", {{"frameId", id}, {"worldName", "tarnwick"}}, f.session);
  }
  for (const std::string& id : order) {
    Frame& f = frames[id];
    if (!f.worldRequest) continue;
    const devtools::Reply world = link->Wait(f.worldRequest, kTimeoutMs);
    if (world.ok) f.world = world.result["executionContextId"].get<int>();
  }
  // 5
  for (const std::string& id : order)
    if (!frames[id].top && frames[id].world) read(id, frames[id]);
  for (const std::string& id : order) {
    Frame& f = frames[id];
    if (!f.readRequest) continue;
    const devtools::Reply r = link->Wait(f.readRequest, kTimeoutMs);
    if (r.ok && r.result["result"].contains("value")) f.read = std::move(r.result["result"]["value"]);
  }

  for (const std::string& session : sessions)
    if (!session.empty()) link->Send("Target.detachFromTarget", {{"sessionId", session}});

  const Frame& top = frames[pageId];
  if (top.read.is_array() && top.read.size() == 4 && top.read[3].is_string())
    views.src3 = top.read[3].get<std::string>();
  for (int which : {0, 1}) {
    for (auto& [id, f] : frames) f.placed = false;
    std::string& out = which == 0 ? views.txt : views.src1;
    out = title + "\r\n";
    Walk(pageId, which, frames, out, 0);
  }
  return views;
}

// Where a cycle's time goes, on the page's main frame: the cost of one round
// trip, of one more request in a batch, and of moving text through the
// protocol (ASCII, and text that crosses JSON as \u escapes).
int Probe(const std::string& title) {
  std::string error;
  std::unique_ptr<devtools::Connection> link;
  json page;
  for (const hosts::Host& host : hosts::ListHosts(&error)) {
    link = devtools::Connection::Open(host.socketPath, &error);
    if (!link) continue;
    const devtools::Reply targets = link->Call("Target.getTargets", json::object(), {}, kTimeoutMs);
    for (const json& info : targets.result.value("targetInfos", json::array()))
      if (info.value("type", "") == "page" && title.rfind(info.value("title", "") + " - ", 0) == 0)
        page = info;
    if (!page.is_null()) break;
  }
  if (page.is_null()) return 1;
  const devtools::Reply attached = link->Call(
      "Target.attachToTarget", {{"targetId", page["targetId"]}, {"flatten", true}}, {}, kTimeoutMs);
  const std::string session = attached.result.value("sessionId", "");
  const devtools::Reply world =
      link->Call("Page.createIsolatedWorld", {{"frameId", page["targetId"]}, {"worldName", "tarnwick"}},
                 session, kTimeoutMs);
  const int context = world.result.value("executionContextId", 0);
  auto evaluate = [&](const std::string& expression) {
    return link->Send("Runtime.evaluate",
                      {{"expression", expression}, {"contextId", context}, {"returnByValue", true}}, session);
  };
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  constexpr int kCalls = 40;
  std::vector<double> one;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    link->Wait(evaluate("1"), kTimeoutMs);
    one.push_back(since(start));
  }
  std::sort(one.begin(), one.end());
  auto start = Clock::now();
  std::vector<int> batch;
  for (int i = 0; i < kCalls; ++i) batch.push_back(evaluate("1"));
  for (int id : batch) link->Wait(id, kTimeoutMs);
  const double batched = since(start) / kCalls;

  std::string line =
      "{\"roundTripMs\":" + std::to_string(one[kCalls / 2]) + ",\"batchedMs\":" + std::to_string(batched);
  // Four million characters: ASCII, then two-byte and three-byte characters.
  const std::pair<const char*, const char*> texts[] = {
      {"ascii", "a"}, {"u00e9", "\\u00e9"}, {"u4e2d", "\\u4e2d"}};
  for (const auto& [name, text] : texts) {
    const std::string expression = std::string("'") + text + "'.repeat(4000000)";
    start = Clock::now();
    const long long before = wire::BytesIn();
    const devtools::Reply r = link->Wait(evaluate(expression), kTimeoutMs);
    const double took = since(start);
    const long long bytes = wire::BytesIn() - before;
    start = Clock::now();
    const json parsed = json::parse(r.result.dump());
    const double parse = since(start);
    line += std::string(",\"") + name + "\":{\"ms\":" + std::to_string(took) +
            ",\"wireBytes\":" + std::to_string(bytes) + ",\"parseMs\":" + std::to_string(parse) + "}";
  }
  link->Send("Target.detachFromTarget", {{"sessionId", session}});
  std::fputs((line + "}\n").c_str(), stdout);
  return 0;
}

int Usage() {
  std::fputs("usage: tarnwick-floor-bench --title TITLE [--runs N] [--warmup W] [--out DIR] | --probe\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::string title, out;
  int runs = 10, warmup = 2;
  bool probe = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--probe") {
      probe = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--title")
      title = value;
    else if (arg == "--runs")
      runs = std::stoi(value);
    else if (arg == "--warmup")
      warmup = std::stoi(value);
    else if (arg == "--out")
      out = value;
    else
      return Usage();
  }
  if (title.empty() || runs < 1 || warmup < 0) return Usage();
  if (probe) return Probe(title);

  std::vector<double> ms;
  Views views;
  long long requests = 0, bytesIn = 0;
  for (int run = 0; run < warmup + runs; ++run) {
    const long long requestsBefore = wire::Requests(), bytesBefore = wire::BytesIn();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    auto got = Cycle(title, &error);
    const auto end = std::chrono::steady_clock::now();
    if (!got) {
      std::fprintf(stderr, "tarnwick-floor-bench: %s\n", error.c_str());
      return 1;
    }
    views = std::move(*got);
    requests = wire::Requests() - requestsBefore;
    bytesIn = wire::BytesIn() - bytesBefore;
    if (run >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  if (!out.empty()) {
    const std::pair<const char*, const std::string*> files[] = {
        {"txt", &views.txt}, {"src1", &views.src1}, {"src2", &views.src2}, {"src3", &views.src3}};
    for (const auto& [name, text] : files) {
      std::ofstream file(out + "/" + name, std::ios::binary);
      file.write(text->data(), std::streamsize(text->size()));
      if (!file) return 1;
    }
  }
  std::string line = "{\"ms\":[";
  for (std::size_t i = 0; i < ms.size(); ++i) line += (i ? "," : "") + std::to_string(ms[i]);
  line += "],\"requests\":" + std::to_string(requests) + ",\"bytesIn\":" + std::to_string(bytesIn) + "}\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
