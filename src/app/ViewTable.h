// Which tab shows which view, in the order a capture cycle fills them, and
// what a tab's text is made of. The window and tarnwick-capture share it.
#pragma once

#include <string>

#include "ie/IeKz.h"

using ViewProducer = void (*)(const std::string& title, std::string& text);

struct ViewRow {
  const char* tab;
  ViewProducer producer;
  bool titleLine;  // the title and CR LF ahead of the view text
};

inline constexpr ViewRow kViewTable[] = {
    {"txt", &GetPageText, true},
    {"src1", &GetPageBodyHtml, true},
    {"src2", &GetPageSavedSource, false},
    {"src3", &GetPageRootHtml, false},
};

// Runs the row's producer for title and gives the tab's text; raises when the producer does.
inline std::string ProduceTabText(const ViewRow& row, const std::string& title) {
  std::string text;
  row.producer(title, text);
  if (row.titleLine) text.insert(0, title + "\r\n");
  return text;
}
