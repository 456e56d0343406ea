// Turns the address of a share page into the direct download address of its
// file: the share page, the download frame in it, a form post to the
// service's AJAX endpoint, and a probe whose redirect names the file.
#pragma once

#include "base/form.h"
#include "base/text.h"

namespace qm {

// The origin used when a share address carries none of its own.
inline constexpr const char* kDefaultServiceOrigin = "https://share.quillmere.example/";

// The scheme, host and port of an http or https share address followed by
// "/", so that the tool follows the service to another host name; otherwise
// kDefaultServiceOrigin.
Text ServiceOrigin(const Text& shareUrl);

// The value of the "Location" line of a response's headers, or empty. The
// name matches at the start of a line and in any letter case, as HTTP means
// it, so a "Content-Location" line before it is not taken for it.
Text RedirectTarget(const Text& responseHeaders);

// What one resolve came to, for front ends that report it in other ways than
// the window does (the window looks only at 编辑框2).
enum class ResolveResult {
  kResolved,         // the direct address is in g_directUrl and 编辑框2
  kNoDownload,       // the share page holds no download frame; "解析失败" was shown
  kNoDirectAddress,  // a later step gave nothing: 编辑框2 and g_directUrl are empty, nothing was shown
  kStopped,          // the user is leaving (RequestStop); the steps failed on their way out
};

struct ResolveOutcome {
  ResolveResult result = ResolveResult::kNoDirectAddress;
  Text fileName;   // as left in g_fileName
  Text directUrl;  // as left in g_directUrl (the earlier address after kNoDownload or kStopped)
};

// The resolve itself: leaves its results in g_fileName, g_directUrl and the
// text of 编辑框2 of `form`, shows "解析失败" when the share page holds no
// download frame, and says what happened.
ResolveOutcome ResolveShare(const Text& shareUrl, Form& form);

// The resolve button's routine: ResolveShare, its outcome left to the window.
void ResolveShareLink(const Text& shareUrl, Form& form);

}  // namespace qm
