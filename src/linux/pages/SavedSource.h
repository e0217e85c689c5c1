// What a page's document writes when asked to save itself: its source as it
// was served, in its own character set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "linux/pages/PageLink.h"

namespace live {

// The source as served, kept with the document's world (it cannot change
// while the document lives); the serialised markup when the browser holds
// no source for it. Null when the document cannot be read.
// *savedCharset: the set the bytes are in, as the document model names it.
std::shared_ptr<const std::string> ServedSource(PageLink& link, FrameContext& frame,
                                                std::string* savedCharset);

// Text in a character set; a character the set cannot hold becomes '?'. An
// unknown set gives UTF-8, made with turns for the window between its parts.
std::string Encode(std::u16string_view text, const std::string& charset,
                   const std::function<void()>& turn = {});

// The same for text that is UTF-8 already (moved through when the set is UTF-8).
std::string EncodeUtf8(std::string utf8, const std::string& charset);
std::string Base64Decode(const std::string& text);

// The character set that the saved form of a document of this set is in.
std::string SavedCharset(const std::string& charset);

}  // namespace live
