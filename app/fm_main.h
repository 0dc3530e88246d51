// TfmMain: the updater's one window and its update run.
//
// Started in place of the order program Quendel, the window reads
// OrdConfig.ini beside the updater, connects to the application server, asks
// it for the current client version ("Get_ClientVersion"), replaces
// "quendel.exe" with the server's "ORDER_FILE" when the server's version text
// is greater than the recorded one, asks a running Quendel to quit, starts
// "quendel.exe" and ends the application.
//
// The run catches nothing: an exception ends it where it happens and goes to
// the application's default handler (an error box; headless, exit status 1),
// leaving the label at the step that failed and Quendel not started.
//
// The order program is never left broken: the download goes to a staged file
// beside "quendel.exe" (see app/staged_file.h), is checked against the size
// the server reports, and only then replaces "quendel.exe" in one rename. A
// failed or cut transfer leaves the old program and "Version" as they were.
//
// OrdConfig.ini, section "Application":
//   "Server Ip"    host name or dotted address of the server; written back
//                  with the compiled-in default when missing or empty
//   "Version"      the version last installed
//   "Server Port"  optional, read only: the server's port (default 8000)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui.h"

namespace plix {

class TClientNative;
class TRequest;

// The visual-style component of the window: it only makes the window use the
// platform's themed controls, and has no behaviour here.
struct TXPManifest {};

class TfmMain : public TForm {
 public:
  // The window message that starts the run (no parameters).
  static constexpr uint32_t WM_RUNUPDATE = 40631;
  static constexpr const char* kConfigFileName = "OrdConfig.ini";
  static constexpr const char* kOrderProgramName = "quendel.exe";
  static constexpr const char* kOrderWindowName = "Quendel";
  static constexpr const char* kOrderFileAlias = "ORDER_FILE";
  static constexpr uint32_t kDefaultPort = 8000;
  static constexpr int32_t kDefaultTimeOut = 160;

  // folder holds OrdConfig.ini and quendel.exe and ends with '/'; empty means
  // the folder of the updater's own executable. Creates Request1 with the
  // updater's settings and ClientNative1 as its engine.
  explicit TfmMain(std::string folder = {});
  ~TfmMain() override;

  // Components and fields, in their order.
  TLabel Label1;
  TXPManifest XPManifest1;
  std::unique_ptr<TRequest> Request1;
  std::unique_ptr<TClientNative> ClientNative1;
  std::string FServerIp;
  std::string FLocalVersion;
  std::string FServerVersion;

  // Sets the application title and copies it into the caption.
  void FormCreate();
  // Posts WM_RUNUPDATE to this window.
  void FormShow();
  void WMRunUpdate(TMessage& message);
  // The update run.
  void Button1Click();

  // Step 1: reads (or creates) the configuration and connects.
  void ReadConfigAndConnect();
  // Step 3: the server's version text ("" when the call fails or carries no
  // "RESULT"); a Null "RESULT" raises the variant conversion error.
  std::string GetServerVersion();
  // Asks a running Quendel to quit.
  void CloseOrderProgram();
  // Downloads the server's "ORDER_FILE" into file_name (see above).
  void DownloadOrderProgram(const std::string& file_name);
  // Writes FServerVersion as "Version".
  void SaveLocalVersion();

  const std::string& Folder() const { return folder_; }
  std::string ConfigFileName() const { return folder_ + kConfigFileName; }
  std::string OrderProgramName() const { return folder_ + kOrderProgramName; }

 protected:
  void DoCreate() override;
  void DoShow() override;
  void WndProc(TMessage& message) override;

 private:
  // Shows a step's text and lets the window paint it.
  void ShowStep(const char* text);

  std::string folder_;
};

// The running window; null when there is none.
extern TfmMain* fmMain;

}  // namespace plix
