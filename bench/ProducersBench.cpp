// How each view producer grows with frames, nesting, body size and element
// count, on the in-memory desktop and document model.
#include <benchmark/benchmark.h>

#include "ie/IeKz.h"
#include "platform/Ansi.h"
#include "support/FakeDesktop.h"
#include "support/FakeDom.h"

namespace {

const char kTitle[] = "Bench Page";

struct Scene {
  explicit Scene(ComPtr<FakeDocument> document) : page(MakePage(std::move(document))) {
    HWND top = desktop.AddTopLevel(kTitle);
    HWND server = desktop.AddChain(
        top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"});
    desktop.Serve(server, page.document.Get());
  }
  ~Scene() { FakeObject::UnlinkAll(); }
  FakeDesktop desktop;
  FakePage page;
};

std::u16string Body(std::size_t chars) {
  std::u16string s;
  s.reserve(chars);
  const std::u16string word = u"lorem ipsum \u4e2d\u6587 dolor ";
  while (s.size() < chars) s += word;
  s.resize(chars);
  return s;
}

ComPtr<FakeDocument> Flat(int frames, std::size_t bodyChars) {
  auto page = MakeDocument(Body(bodyChars), Body(bodyChars));
  for (int i = 0; i < frames; ++i) AddFrame(*page, MakeDocument(Body(bodyChars), Body(bodyChars)));
  return page;
}

ComPtr<FakeDocument> Nested(int depth) {
  auto page = MakeDocument(u"top", u"<b>top</b>");
  FakeDocument* at = page.Get();
  for (int i = 0; i < depth; ++i) {
    auto next = MakeDocument(u"level", u"<i>level</i>");
    AddFrame(*at, next);
    at = next.Get();
  }
  return page;
}

void Run(benchmark::State& state, Scene&, void (*producer)(const std::string&, std::string&)) {
  PinAnsiCodePage(CP_UTF8);
  std::string text;
  for (auto _ : state) {
    text.clear();
    producer(kTitle, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = double(text.size());
  PinAnsiCodePage(0);
}

void BM_TextByFrames(benchmark::State& state) {
  Scene scene(Flat(int(state.range(0)), 1000));
  Run(state, scene, &GetPageText);
}
BENCHMARK(BM_TextByFrames)->RangeMultiplier(4)->Range(1, 256);

void BM_TextByDepth(benchmark::State& state) {
  Scene scene(Nested(int(state.range(0))));
  Run(state, scene, &GetPageText);
}
BENCHMARK(BM_TextByDepth)->RangeMultiplier(2)->Range(1, 64);

void BM_TextByBodySize(benchmark::State& state) {
  Scene scene(Flat(0, std::size_t(state.range(0))));
  Run(state, scene, &GetPageText);
}
BENCHMARK(BM_TextByBodySize)->RangeMultiplier(10)->Range(1000, 10'000'000);

void BM_BodyHtmlByFrames(benchmark::State& state) {
  Scene scene(Flat(int(state.range(0)), 1000));
  Run(state, scene, &GetPageBodyHtml);
}
BENCHMARK(BM_BodyHtmlByFrames)->RangeMultiplier(4)->Range(1, 256);

void BM_SavedSourceBySize(benchmark::State& state) {
  auto doc = MakeDocument(u"");
  doc->saved.assign(std::size_t(state.range(0)), 'x');
  Scene scene(doc);
  Run(state, scene, &GetPageSavedSource);
}
BENCHMARK(BM_SavedSourceBySize)->RangeMultiplier(10)->Range(1000, 10'000'000);

void BM_RootHtmlByElements(benchmark::State& state) {
  auto doc = MakeDocument(u"");
  doc->all = Make<FakeElementCollection>();
  doc->all->Add(Make<FakeElement>(u"HTML", Body(100'000)));
  for (int i = 1; i < state.range(0); ++i) doc->all->Add(Make<FakeElement>(u"DIV", u"<div></div>"));
  Scene scene(doc);
  Run(state, scene, &GetPageRootHtml);
}
BENCHMARK(BM_RootHtmlByElements)->RangeMultiplier(10)->Range(10, 100'000);

}  // namespace
