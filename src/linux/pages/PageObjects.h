// The browser's document model over the DevTools protocol: the lookup that
// finds the page a browser window shows, and the objects that
// ObjectFromLresult hands to the core for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "linux/X11.h"
#include "linux/pages/PageLink.h"
#include "platform/WinApi.h"

namespace live {

// Finds the page that a browser window shows: the page target whose title is
// the window's tab title (the browser's own tools are no page); among
// several, the one in a browser window of the same bounds (asked for only
// then), then a visible one. The page's main frame, unless the page answered
// nothing within timeoutMs or has a dialog open.
std::optional<FrameContext> FindPage(PageLink& link, const std::string& windowTitle,
                                     const std::function<bool(Geometry*)>& geometryOf, int timeoutMs);

// The document of the page's main frame, asked for riid.
HRESULT NewPageDocument(const std::shared_ptr<PageLink>& link, const FrameContext& top, REFIID riid,
                        void** ppv);

}  // namespace live
