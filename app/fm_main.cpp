/*
 * Runs the updater's window through one blocking update. The constructor wires Request1 to
 * ClientNative1, showing the window posts WM_RUNUPDATE, and WndProc routes that message to
 * Button1Click. The run reads the configuration and connects, then fetches and compares versions.
 * When the server's version is newer, it closes the order program, downloads into a TStagedFile
 * and records the version. Finally it starts the program and terminates the application. ShowStep
 * pumps messages so each step's label paints while the run blocks.
 */
#include "app/fm_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/staged_file.h"
#include "app/version_compare.h"
#include "client/file_client.h"
#include "client/request.h"
#include "message/plix_params.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/winapi.h"
#include "transport/client_native.h"

#ifndef PLIX_DEFAULT_SERVER
#define PLIX_DEFAULT_SERVER "127.0.0.1"
#endif

namespace plix {

TfmMain* fmMain = nullptr;

namespace {

constexpr const char* kTitle = "주문프로그램 업데이트";
constexpr const char* kTextWait = "업데이트 하는 동안 기다려주시기 바랍니다...";
constexpr const char* kTextConnecting = "서버에 접속중입니다...";
constexpr const char* kTextChecking = "버전을 검사합니다...";
constexpr const char* kTextDownloading = "업데이트된 정보를 내려받습니다...";
constexpr const char* kTextStarting = "프로그램을 시작합니다...";
constexpr const char* kSection = "Application";

// The folder part of path, with its trailing separator.
std::string FolderOf(const std::string& path) {
  // Example: "/opt/app/updater" gives "/opt/app/"; a bare "updater" has no slash and gives "./".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A port number 1..65535, or 0 for anything else.
uint32_t ParsePort(const std::string& text) {
  // Five digits at most keep port*10 far from uint32 overflow; "123456" fails here, "65536" fails
  // at the end, any non-digit in the loop.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + uint32_t(c - '0');
  }
  return port <= 65535 ? port : 0;
}

// Download progress on stderr, one line per tenth of the file and one at the
// end; the window's own texts stay as they are.
class TProgressLine {
 public:
  explicit TProgressLine(std::string name) : name_(std::move(name)) {}

  void Report(int32_t current, int32_t total) {
    // The 64-bit product keeps current*100 from overflowing int32 on large files; a zero total
    // reports 100%.
    const int percent = total > 0 ? int(int64_t(current) * 100 / total) : 100;
    const bool finished = current >= total;
    // With total 1000, current 250 is tenth 2 and prints once; 260 is still tenth 2 and prints
    // nothing. last_tenth_ starts at 0, so the first tenth never prints.
    if (!finished && percent / 10 == last_tenth_) return;
    if (finished && reported_end_) return;
    last_tenth_ = percent / 10;
    reported_end_ = finished;
    std::fprintf(stderr, "%s: %ld / %ld bytes (%d%%)\n", name_.c_str(), long(current), long(total), percent);
    std::fflush(stderr);
  }

 private:
  std::string name_;
  int last_tenth_ = 0;
  bool reported_end_ = false;
};

}  // namespace

TfmMain::TfmMain(std::string folder)
    : Label1(*this, kTextWait),
      Request1(std::make_unique<TRequest>()),
      ClientNative1(std::make_unique<TClientNative>()),
      folder_(folder.empty() ? FolderOf(Application.ExeName()) : std::move(folder)) {
  // folder_ is never empty here, since FolderOf returns at least "./", so back() is valid; the
  // added '/' lets file names be appended directly.
  if (folder_.back() != '/') folder_ += '/';
  Request1->SetClientEngine(ClientNative1.get());
  Request1->ConnectProp().SetHost(PLIX_DEFAULT_SERVER);
  Request1->ConnectProp().SetPort(kDefaultPort);
  Request1->SetTimeOut(kDefaultTimeOut);
  Request1->SetOptions({doBlockOnRequest, doResetPingOnResponse});
  Request1->SetThreadModel(tmSingleSession);
  Request1->SetThreadCount(1);
  Request1->SetBulkPacketSize(40960);
  Request1->SetMinCompressSize(0);
  Request1->SetPingInterval(0);
  Request1->SetWaitCursor(-11);
  TPlixLinkOption link_option;
  link_option.SetLinkType(ntMainLink);
  link_option.SetUseDB(true);
  Request1->SetLinkOption(link_option);
  TServerLock server_lock;
  server_lock.SetTimeout(0);
  server_lock.SetInterval(15);
  server_lock.SetAutoRepeat(false);
  Request1->SetServerLock(server_lock);
  fmMain = this;
}

TfmMain::~TfmMain() {
  if (fmMain == this) fmMain = nullptr;
  // The request refers to the engine: it goes (and disconnects) first.
  Request1.reset();
  ClientNative1.reset();
}

void TfmMain::DoCreate() {
  TForm::DoCreate();
  FormCreate();
}

void TfmMain::DoShow() {
  TForm::DoShow();
  FormShow();
}

void TfmMain::WndProc(TMessage& message) {
  if (message.Msg == WM_RUNUPDATE) {
    WMRunUpdate(message);
    return;
  }
  TForm::WndProc(message);
}

void TfmMain::FormCreate() {
  Application.SetTitle(kTitle);
  SetCaption(Application.Title());
}

// Posting lets the show finish and the window paint before the run blocks the message loop.
void TfmMain::FormShow() { PostMessageA(Handle(), WM_RUNUPDATE, 0, 0); }

void TfmMain::WMRunUpdate(TMessage&) { Button1Click(); }

void TfmMain::ShowStep(const char* text) {
  Label1.SetCaption(text);
  // The run does not return to the message loop, so without this the label would not repaint until
  // the end.
  Application.ProcessMessages();
}

void TfmMain::Button1Click() {
  ReadConfigAndConnect();
  const std::string order_program = OrderProgramName();
  FServerVersion = GetServerVersion();
  ShowStep(kTextChecking);
  // Byte comparison: server "1.9" over local "1.10" counts as newer; an empty server text never
  // does.
  if (IsNewerVersion(FServerVersion, FLocalVersion)) {
    ShowStep(kTextDownloading);
    CloseOrderProgram();
    DownloadOrderProgram(order_program);
    // Reached only after Commit has replaced the program, so a throw in the download leaves
    // "Version" unchanged.
    SaveLocalVersion();
  }
  // Runs whether or not an update happened, so a copy still running is asked to quit before the
  // start.
  CloseOrderProgram();
  ShowStep(kTextStarting);
  WinExec(order_program.c_str(), SW_SHOW);
  Application.Terminate();
}

void TfmMain::ReadConfigAndConnect() {
  TIniFile ini(ConfigFileName());
  const bool existed = FileExists(ini.FileName());
  FServerIp = ini.ReadString(kSection, "Server Ip", "");
  FLocalVersion = ini.ReadString(kSection, "Version", "");
  // A missing file or empty host rewrites both keys; "Version" keeps what was read, "" for a new
  // file.
  if (!existed || FServerIp.empty()) {
    if (FServerIp.empty()) FServerIp = PLIX_DEFAULT_SERVER;
    ini.WriteString(kSection, "Server Ip", FServerIp);
    ini.WriteString(kSection, "Version", FLocalVersion);
  }
  // Zero from ParsePort keeps kDefaultPort from the constructor.
  if (uint32_t port = ParsePort(ini.ReadString(kSection, "Server Port", ""))) Request1->ConnectProp().SetPort(port);
  ShowStep(kTextConnecting);
  Request1->ConnectProp().SetHost(FServerIp);
  Request1->SetConnected(true);
}

std::string TfmMain::GetServerVersion() {
  TPlixParams in_params;
  TPlixParams out_params;
  // Only the output list counts: a failed call leaves it empty.
  Request1->ExecuteBO("Get_ClientVersion", &in_params, &out_params);
  return out_params.ParamValue("RESULT", Variant("")).ToString();
}

void TfmMain::CloseOrderProgram() {
  TWindowHandle window = FindWindowA(nullptr, kOrderWindowName);
  if (window > 32) {
    PostMessageA(window, WM_QUIT, 0, 0);
    // The pump and 100 ms pause give the other program a moment to exit; nothing confirms it did.
    Application.ProcessMessages();
    Sleep(100);
  }
}

void TfmMain::DownloadOrderProgram(const std::string& file_name) {
  // Created first, so if the staged file cannot be made the run fails before any remote file is
  // opened.
  TStagedFile local(file_name);
  {
    std::unique_ptr<TFileClient> file_client = Request1->CreateFileClient();
    TProgressLine progress(kOrderProgramName);
    file_client->OnProgress = [&progress](TObject*, int32_t current, int32_t total) {
      progress.Report(current, total);
    };
    file_client->OpenFile(kOrderFileAlias, TFileClient::kOpenReadShared);
    const int32_t expected = file_client->QuerySize();
    const int32_t received = file_client->Download(local, false);
    // A short transfer throws before Commit; local's destructor then removes the staged file and
    // the old program stays.
    if (received != expected) {
      throw Exception("File Service Error\r\nIncomplete download: " + std::to_string(received) + " of " +
                      std::to_string(expected) + " bytes received");
    }
  }  // the client closes the remote file
  local.Commit();
}

void TfmMain::SaveLocalVersion() {
  TIniFile ini(ConfigFileName());
  ini.WriteString(kSection, "Version", FServerVersion);
}

}  // namespace plix
