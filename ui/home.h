// The tool's own site, the same for every window: shown in 编辑框2 when the
// window opens and opened in the browser at start-up.
#pragma once

namespace qm {

inline constexpr const char* kHomeHost = "quillmere.example";
inline constexpr const char* kHomeAddress = "https://quillmere.example/";

}  // namespace qm
