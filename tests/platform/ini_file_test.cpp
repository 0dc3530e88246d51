#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/exception.h"

namespace plix {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plix_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "OrdConfig.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Get() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(IniFileTest, ReadsValues) {
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"[Application]\nServer Ip=10.0.0.1\n", "application", "SERVER IP", "10.0.0.1"},
      {"[ Application ]\r\n  Version =  1.2  \r\n", "Application", "Version", "1.2"},
      {"\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "1"},  // saved with a byte order mark
      {"[A]\nk=\" a b \"\n", "A", "k", " a b "},
      {"[A]\nk='x'\n", "A", "k", "x"},
      {"[A]\nk=\"x'\n", "A", "k", "\"x'"},
      {"[A]\nk=\"\n", "A", "k", "\""},
      {"[A]\nk=\n", "A", "k", ""},
      {"[A]\nk=a=b\n", "A", "k", "a=b"},
      {"[A]\nk=1\nK=2\n[A]\nk=3\n", "A", "k", "1"},  // first occurrence wins
      {"[A]\nk=1", "A", "k", "1"},                    // no final line end
      // Absent: key, section, key only in another section, key before any
      // section, a comment that looks like a key.
      {"[A]\nk=1\n", "A", "other", "default"},
      {"[A]\nk=1\n", "B", "k", "default"},
      {"[A]\n[B]\nk=1\n", "A", "k", "default"},
      {"k=1\n[A]\n", "A", "k", "default"},
      {"[A]\n;k=1\n# k=2\n", "A", "k", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    EXPECT_EQ(TIniFile(path_).ReadString(c.section, c.key, "default"), c.expected);
  }
  EXPECT_EQ(TIniFile((dir_ / "missing.ini").string()).ReadString("A", "k", "d"), "d");
}

TEST_F(IniFileTest, WritesInPlaceKeepingEveryOtherLine) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no file
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  const Case cases[] = {
      // Replacing a value keeps comments, blank lines, spacing and CRLF.
      {"; settings\r\n\r\n[Application]\r\nServer Ip = old\r\nVersion=1\r\n\r\n[Other]\r\nx=y\r\n",
       "application", "server ip", "10.1.1.1",
       "; settings\r\n\r\n[Application]\r\nServer Ip = 10.1.1.1\r\nVersion=1\r\n\r\n[Other]\r\nx=y\r\n"},
      {"[APP]\nVERSION=1\n", "app", "version", "", "[APP]\nVERSION=\n"},
      {"\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "2", "\xEF\xBB\xBF[A]\r\nk=2\r\n"},
      // A new key goes after the last key of its section.
      {"[App]\nA=1\n; about B\n\n[B]\nc=2\n", "App", "V", "3",
       "[App]\nA=1\nV=3\n; about B\n\n[B]\nc=2\n"},
      {"[App]", "App", "V", "3", "[App]\nV=3\n"},
      {"[A]\r\n[B]\r\n", "A", "k", "v", "[A]\r\nk=v\r\n[B]\r\n"},
      // A new section goes to the end.
      {"x=1\n[A]\nk=v", "New", "K", "V", "x=1\n[A]\nk=v\n[New]\nK=V\n"},
      {"[A]\r\nk=v\r\n", "B", "n", "1", "[A]\r\nk=v\r\n[B]\r\nn=1\r\n"},
      {"", "A", "k", "v", "[A]\nk=v\n"},
      // A missing file is created.
      {std::nullopt, "Application", "Server Ip", "127.0.0.1", "[Application]\nServer Ip=127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    fs::remove(path_);
    if (c.before) Put(*c.before);
    TIniFile ini(path_);
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(Get(), c.after);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.value);
    EXPECT_EQ(Entries(), std::vector<std::string>{"OrdConfig.ini"});  // no temporary left behind
  }
}

TEST_F(IniFileTest, RewriteKeepsPermissionsAndSymbolicLink) {
  std::string real = (dir_ / "real.ini").string();
  std::ofstream(real) << "[A]\nk=1\n";
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, path_);

  TIniFile(path_).WriteString("A", "k", "2");

  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(Get(), "[A]\nk=2\n");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, RefusesWhatItCannotWriteSafely) {
  Put("[A]\nk=1\n");
  TIniFile ini(path_);
  // Values and names that would change the file's structure.
  EXPECT_THROW(ini.WriteString("A", "k", "1\nServer Ip=evil"), Exception);
  EXPECT_THROW(ini.WriteString("A", "k=x", "1"), Exception);
  EXPECT_THROW(ini.WriteString("A]", "k", "1"), Exception);
  EXPECT_THROW(ini.WriteString("A", "", "1"), Exception);
  EXPECT_EQ(Get(), "[A]\nk=1\n");

  // A folder that does not exist: reading gives the default, writing raises.
  TIniFile nowhere((dir_ / "no" / "such.ini").string());
  EXPECT_EQ(nowhere.ReadString("A", "k", "d"), "d");
  EXPECT_THROW(nowhere.WriteString("A", "k", "1"), Exception);

  // An existing file that cannot be read is never replaced by a new one.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(ini.ReadString("A", "k", "d"), "d");
  try {
    ini.WriteString("A", "k", "1");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(path_), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace plix
