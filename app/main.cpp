// quendel-updater: started in place of the order program, it brings
// "quendel.exe" up to the server's version and starts it.
#include "app/fm_main.h"
#include "platform/gui.h"

int main() {
  using namespace plix;
  Application.Initialize();
  Application.CreateForm<TfmMain>();
  Application.Run();
  return Application.ExitCode();
}
