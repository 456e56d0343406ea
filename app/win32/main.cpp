// The window program on Windows.
#include "app/win32/main_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/, int showCommand) {
  return qm::RunQuillmere(instance, showCommand);
}
