#include "linux/pages/SavedSource.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"
#include "linux/pages/Utf.h"

namespace live {

// The same for text that is UTF-8 already: as it is, when the set is UTF-8.
// Taken by value: a UTF-8 page's megabytes are moved through, not copied.
std::string EncodeUtf8(std::string utf8, const std::string& charset) {
  if (charset.empty() || strcasecmp(charset.c_str(), "UTF-8") == 0) return utf8;
  return Encode(Utf8ToUtf16(utf8), charset);
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Encode(std::u16string_view text, const std::string& charset, const std::function<void()>& turn) {
  if (charset.empty() || strcasecmp(charset.c_str(), "UTF-8") == 0) return Utf16ToUtf8(text, turn);
  iconv_t cd = iconv_open(charset.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Utf16ToUtf8(text, turn);
  // The converter goes through UTF-32 in two steps, and a character the set
  // lacks makes it convert again everything it was given before it: given a
  // whole text, each such character costs tens of microseconds, and a page
  // of emoji in a legacy set seconds. After one, it is given short pieces
  // until a piece converts whole.
  constexpr std::size_t kLongPiece = 8192, kShortPiece = 256;
  std::string out(text.size() * 2 + 16, '\0');
  std::size_t used = 0, piece = kLongPiece, sinceTurn = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min(piece, text.size() - at);
    // A piece never ends between the halves of a pair.
    if (at + n < text.size() && text[at + n - 1] >= 0xD800 && text[at + n - 1] <= 0xDBFF) ++n;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data() + at));
    std::size_t inLeft = n * 2;
    bool lacked = false;
    while (inLeft > 0) {
      // Room for the piece at four bytes a unit, the most any set takes.
      if (out.size() - used < 2 * inLeft + 16) out.resize(std::max(out.size() * 2, used + 2 * inLeft + 16));
      char* dst = out.data() + used;
      std::size_t outLeft = out.size() - used;
      const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
      used = out.size() - outLeft;
      if (r != std::size_t(-1) || errno == E2BIG) continue;
      // A character the set lacks (or a lone surrogate) is written as '?'.
      lacked = true;
      out[used++] = '?';
      char16_t c, next = 0;
      std::memcpy(&c, in, 2);
      if (inLeft >= 4) std::memcpy(&next, in + 2, 2);
      // A pair is one character; a lone half is one too, and takes nothing after it.
      const std::size_t skip = c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF ? 4 : 2;
      in += std::min(skip, inLeft);
      inLeft -= std::min(skip, inLeft);
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    at += n;
    piece = lacked ? kShortPiece : kLongPiece;
    if ((sinceTurn += n) >= kUtf16TurnUnits && turn) {
      sinceTurn = 0;
      turn();
    }
  }
  // Close any shift state the encoding holds open.
  if (out.size() - used < 16) out.resize(used + 16);
  char* dst = out.data() + used;
  std::size_t outLeft = out.size() - used;
  iconv(cd, nullptr, nullptr, &dst, &outLeft);
  used = out.size() - outLeft;
  iconv_close(cd);
  out.resize(used);
  return out;
}

std::string SavedCharset(const std::string& charset) {
  if (charset.empty() || strcasecmp(charset.c_str(), "UTF-8") == 0) return "UTF-8";
  iconv_t cd = iconv_open(charset.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "UTF-8";  // as Encode falls back
  iconv_close(cd);
  return charset;
}

namespace {

// The saved form as the document serialises itself, in its charset.
std::shared_ptr<const std::string> SerialisedSource(PageLink& link, FrameContext& frame,
                                                    const std::string& charset) {
  BrowserState& state = link.State();
  // Read as markup is: used again while the tree keeps its stamp, and then
  // its encoded form too.
  const int head = StartRead(link, frame, kSerialised);
  bool gone = !head;
  auto markup = head ? FinishText(link, head, frame, &gone) : nullptr;
  if (gone) {
    auto text = TextOf(Evaluate(link, frame, ReadExpression(kSerialised), true));
    if (text) markup = std::make_shared<const KeptText>(std::move(*text));
  }
  if (!markup) return nullptr;
  const KeptView* kept = state.View(frame, kSerialised);
  if (kept && kept->text == markup && kept->saved && kept->savedCharset == charset) return kept->saved;
  auto saved =
      std::make_shared<const std::string>(Encode(*markup, charset, [&link] { link.LetWindowRun(); }));
  if (kept && kept->text == markup) {
    KeptView with = *kept;
    with.saved = saved;
    with.savedCharset = charset;
    state.RememberView(frame, kSerialised, std::move(with));
  }
  return saved;
}

}  // namespace

std::shared_ptr<const std::string> ServedSource(PageLink& link, FrameContext& frame,
                                                std::string* savedCharset) {
  BrowserState& state = link.State();
  // The address is most likely the one of the last read: its content is
  // asked for at once, and taken if the address is still that.
  const auto known = state.SourceAddress(frame.frameId);
  const std::string guess = known.value_or("");
  int early = known ? link.Ahead().Take(frame, SourceWhat(guess)) : 0;
  if (const auto charset = state.Unserved(frame)) {
    link.Drop(early);
    *savedCharset = SavedCharset(*charset);
    Trace("source of " + frame.frameId + ": not held by the browser since world " + frame.uniqueId +
          " loaded: serialised");
    return SerialisedSource(link, frame, *charset);
  }
  // A source kept with its loaded document needs nothing asked: the lookup
  // just now found that document's world answering.
  if (auto kept = state.Source(frame))
    if (const auto charset = state.LoadedCharset(frame)) {
      link.Drop(early);
      *savedCharset = SavedCharset(*charset);
      Trace("source of " + frame.frameId + ": kept with world " + frame.uniqueId);
      return kept;
    }
  Protocol* protocol = link.Speaks();
  if (!protocol) return nullptr;
  if (!early && known && !state.Source(frame)) early = link.Start(protocol->SourceRequest(frame, guess));
  const auto facts = Evaluate(
      link, frame, "[document.URL.replace(/#.*$/s, ''), document.characterSet, document.readyState]", true);
  if (!facts || !(*facts)["value"].is_array() || (*facts)["value"].size() != 3) {
    link.Drop(early);
    return nullptr;
  }
  // Read before in this world, so from this document: a page that changed
  // its address since (history.pushState) is no longer asked for it by
  // address, which would fail.
  const std::string charset = (*facts)["value"][1].is_string() ? (*facts)["value"][1].get<std::string>() : "";
  *savedCharset = SavedCharset(charset);
  const bool loaded = (*facts)["value"][2] == "complete";
  if (loaded) state.RememberLoadedCharset(frame, charset);
  if (auto kept = state.Source(frame)) {
    Trace("source of " + frame.frameId + ": kept with world " + frame.uniqueId);
    link.Drop(early);
    return kept;
  }
  const std::string url = (*facts)["value"][0].is_string() ? (*facts)["value"][0].get<std::string>() : "";

  Reply content;
  if (early && guess == url) {
    content = link.Finish(early, frame.session);
  } else {
    link.Drop(early);
    content = std::move(link.CallAll({protocol->SourceRequest(frame, url)}).front());
  }
  bool unserved = false;
  if (auto served = protocol->SourceOf(content, charset, &unserved)) {
    state.RememberSourceAddress(frame.frameId, url);
    link.LetWindowRun();
    auto source = std::make_shared<const std::string>(std::move(*served));
    state.RememberSource(frame, source);
    Trace("source of " + frame.frameId + " at " + url + ": served, kept with world " + frame.uniqueId +
          (state.Source(frame) ? "" : " (not alive)"));
    return source;
  }
  Trace("source of " + frame.frameId + " at " + url + " not held (" + content.error +
        "): serialised instead");
  if (link.Broken()) return nullptr;
  // A document still loading may have its source later.
  if (loaded && unserved) state.RememberUnserved(frame, charset);
  return SerialisedSource(link, frame, charset);
}

}  // namespace live
