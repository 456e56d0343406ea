/*
 * Defines the four shared texts and frees their storage by swapping each one with an empty text.
 */
#include "common/program_state.h"

namespace qm {

Text g_shareUrl;
Text g_directUrl;
Text g_fileName;
Text g_rarToolPath;

void ReleaseProgramState() {
  for (Text* text : {&g_shareUrl, &g_directUrl, &g_fileName, &g_rarToolPath}) {
    Text().swap(*text);
  }
}

}  // namespace qm
