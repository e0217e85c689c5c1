// The lines that differ between a memo's text and its next one, as the few
// ranges a memo replaces: a change at the top of a page and one at its foot
// leave the lines between them, and what the reader sees there, alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

// [from, fromEnd) of the old text becomes [to, toEnd) of the new one. Every
// range starts after a LF or at 0 and ends after a LF or at the text's end.
struct TextHunk {
  std::size_t from, fromEnd, to, toEnd;
};

// The ranges in order; none when the texts are equal. More than maxEdits
// lines inserted and removed between the first and the last that differ give
// the one range from the first to the last.
template <class Char>
std::vector<TextHunk> ChangedLines(std::basic_string_view<Char> before, std::basic_string_view<Char> after,
                                   int maxEdits = 64) {
  using View = std::basic_string_view<Char>;
  if (before == after) return {};
  // The common head and tail, a block at a time first: texts of megabytes
  // mostly differ in a line or two.
  constexpr std::size_t kBlock = 4096;
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t head = 0;
  while (head + kBlock <= shorter && before.substr(head, kBlock) == after.substr(head, kBlock))
    head += kBlock;
  while (head < shorter && before[head] == after[head]) ++head;
  const std::size_t tailMost = shorter - head;
  std::size_t tail = 0;
  while (tail + kBlock <= tailMost && before.substr(before.size() - tail - kBlock, kBlock) ==
                                          after.substr(after.size() - tail - kBlock, kBlock))
    tail += kBlock;
  while (tail < tailMost && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
  // Whole lines: a LF ends a line break in every code page and in UTF-16.
  const std::size_t lf = head ? before.rfind(Char('\n'), head - 1) : View::npos;
  const std::size_t begin = lf == View::npos ? 0 : lf + 1;
  const std::size_t next = before.find(Char('\n'), before.size() - tail);
  const std::size_t end = next == View::npos ? before.size() : next + 1;
  const std::size_t newEnd = after.size() - (before.size() - end);
  const TextHunk whole{begin, end, begin, newEnd};

  // The lines between, each with its LF, by where they start.
  const auto starts = [](View text, std::size_t from, std::size_t to) {
    std::vector<std::size_t> at;
    for (std::size_t i = from; i < to;) {
      at.push_back(i);
      const std::size_t lf = text.find(Char('\n'), i);
      i = lf == View::npos || lf >= to ? to : lf + 1;
    }
    at.push_back(to);
    return at;
  };
  const std::vector<std::size_t> a = starts(before, begin, end), b = starts(after, begin, newEnd);
  const int n = int(a.size()) - 1, m = int(b.size()) - 1;
  const auto same = [&](int x, int y) {
    return before.substr(a[std::size_t(x)], a[std::size_t(x) + 1] - a[std::size_t(x)]) ==
           after.substr(b[std::size_t(y)], b[std::size_t(y) + 1] - b[std::size_t(y)]);
  };

  // The shortest edit script (Myers): furthest[k] is how far along the
  // diagonal k = x - y a path of d edits reaches; trace keeps each step's.
  const int most = std::min(maxEdits, n + m);
  std::vector<int> furthest(std::size_t(2 * most + 3), 0);
  const auto at = [&furthest, most](int k) -> int& { return furthest[std::size_t(k + most + 1)]; };
  std::vector<std::vector<int>> trace;
  int edits = -1;
  for (int d = 0; d <= most && edits < 0; ++d) {
    trace.push_back(furthest);
    for (int k = -d; k <= d; k += 2) {
      int x = k == -d || (k != d && at(k - 1) < at(k + 1)) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && same(x, y)) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) {
        edits = d;
        break;
      }
    }
  }
  if (edits < 0) return {whole};

  // Back from the end: each edit removes line x or inserts line y.
  std::vector<TextHunk> lines;  // in line numbers, last first
  for (int d = edits, x = n, y = m; d > 0; --d) {
    furthest = trace[std::size_t(d)];
    const int k = x - y;
    const bool insert = k == -d || (k != d && at(k - 1) < at(k + 1));
    const int px = at(insert ? k + 1 : k - 1), py = px - (insert ? k + 1 : k - 1);
    const TextHunk edit =
        insert ? TextHunk{std::size_t(px), std::size_t(px), std::size_t(py), std::size_t(py) + 1}
               : TextHunk{std::size_t(px), std::size_t(px) + 1, std::size_t(py), std::size_t(py)};
    if (!lines.empty() && lines.back().from == edit.fromEnd && lines.back().to == edit.toEnd) {
      lines.back().from = edit.from;
      lines.back().to = edit.to;
    } else {
      lines.push_back(edit);
    }
    x = px;
    y = py;
  }
  std::vector<TextHunk> hunks;
  for (auto h = lines.rbegin(); h != lines.rend(); ++h)
    hunks.push_back({a[h->from], a[h->fromEnd], b[h->to], b[h->toEnd]});
  return hunks;
}
