#include "platform/gui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error_box.h"
#include "platform/event_loop.h"
#include "platform/exception.h"
#include "platform/winapi.h"

namespace plix {
namespace {

constexpr uint32_t WM_RUNUPDATE = 40631;

// Captures what the display and the error boxes show, for one test.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application.Initialize();
    SetDisplayBackend([this](const std::string& line) { lines_.push_back(line); });
    SetErrorBoxBackend([this](const std::string& text) { boxes_.push_back(text); });
  }
  void TearDown() override {
    Application.DestroyForms();
    Application.OnException = nullptr;
    SetDisplayBackend(nullptr);
    SetErrorBoxBackend(nullptr);
  }

  std::vector<std::string> lines_;
  std::vector<std::string> boxes_;
};

// The shape of the updater's window: the title is set on creation, showing
// posts the start message to itself, and its handler does the work.
class RunForm : public TForm {
 public:
  TLabel Label{*this, "please wait"};
  std::function<void()> Work;

 protected:
  void DoCreate() override {
    Application.SetTitle("update");
    SetCaption(Application.Title());
    TForm::DoCreate();
  }
  void DoShow() override {
    PostMessageA(Handle(), WM_RUNUPDATE, 0, 0);
    TForm::DoShow();
  }
  void WndProc(TMessage& message) override {
    if (message.Msg == WM_RUNUPDATE && Work) Work();
  }
};

TEST_F(GuiTest, ShownLabelPrintsEveryText) {
  TForm form;
  TLabel label(form, "first");
  TLabel empty(form);
  label.SetCaption("before show");  // not shown yet: nothing printed
  form.Show();
  for (const char* text : {"서버에 접속중입니다...", "버전을 검사합니다...", "프로그램을 시작합니다..."})
    label.SetCaption(text);
  form.Hide();
  label.SetCaption("hidden");
  EXPECT_EQ(lines_, (std::vector<std::string>{"before show", "서버에 접속중입니다...",
                                              "버전을 검사합니다...", "프로그램을 시작합니다..."}));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(GuiTest, DefaultDisplayWritesLinesToStandardOutput) {
  SetDisplayBackend(nullptr);
  TForm form;
  TLabel label(form, "업데이트 하는 동안 기다려주시기 바랍니다...");
  testing::internal::CaptureStdout();
  form.Show();
  label.SetCaption("done");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "업데이트 하는 동안 기다려주시기 바랍니다...\ndone\n");
}

TEST_F(GuiTest, PostedMessageRunsTheFormUntilTerminate) {
  RunForm& form = Application.CreateForm<RunForm>();
  EXPECT_EQ(Application.MainForm(), &form);
  EXPECT_EQ(form.Caption(), "update");
  form.Work = [&] {
    form.Label.SetCaption("working");
    Application.Terminate();
    form.Label.SetCaption("done");  // terminating does not stop the handler
  };

  Application.Run();

  EXPECT_EQ(lines_, (std::vector<std::string>{"please wait", "working", "done"}));
  EXPECT_EQ(Application.ExitCode(), 0);
  EXPECT_EQ(Application.MainForm(), nullptr);  // the forms are gone after the run
  EXPECT_TRUE(boxes_.empty());
}

// An exception nobody catches shows its message and ends the program with
// exit status 1, wherever the loop ran the code that raised it.
TEST_F(GuiTest, UncaughtExceptionShowsErrorBoxAndEndsWithStatusOne) {
  enum class Where { kMessageHandler, kQueuedCall, kOnCreate };
  for (Where where : {Where::kMessageHandler, Where::kQueuedCall, Where::kOnCreate}) {
    SCOPED_TRACE(static_cast<int>(where));
    Application.Initialize();
    boxes_.clear();
    lines_.clear();
    RunForm* form = nullptr;
    if (where == Where::kOnCreate) {
      struct Failing : RunForm {
        void DoCreate() override { throw Exception("Plix: Can not open connection"); }
      };
      form = &Application.CreateForm<Failing>();
    } else {
      form = &Application.CreateForm<RunForm>();
    }
    form->Work = [&] {
      form->Label.SetCaption("connecting");
      if (where == Where::kMessageHandler) throw Exception("Plix: Can not open connection");
      RunOnThread(std::this_thread::get_id(),
                  [] { throw Exception("Plix: Can not open connection"); });
    };

    Application.Run();  // returns: the loop ends after the error box

    EXPECT_EQ(boxes_, std::vector<std::string>{"Plix: Can not open connection"});
    EXPECT_EQ(Application.ExitCode(), 1);
    if (where != Where::kOnCreate) {
      EXPECT_EQ(lines_.back(), "connecting");
    }
  }
}

TEST_F(GuiTest, ExeNameIsThisProgram) {
  std::string name = Application.ExeName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  EXPECT_NE(name.find("test_platform_gui"), std::string::npos);
}

}  // namespace
}  // namespace plix
