// plixcall: calls a business object (or sends a client message) on a Plix
// application server from the command line and prints the answer as JSON.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/request.h"
#include "message/plix_params.h"
#include "message/variant.h"
#include "platform/exception.h"
#include "transport/client_native.h"

namespace {

using plix::Variant;
using Json = nlohmann::ordered_json;

// Printed on --help (exit 0) and after each argument error (exit 2).
constexpr const char* kUsage = R"(usage: plixcall [options] bo NAME [KEY=VALUE ...]
       plixcall [options] clientmsg COMMAND [DATA]

Connects to a Plix application server, logs in, and
  bo NAME        calls the business object NAME with the given input
                 parameters and prints its output parameters as a JSON object;
  clientmsg CMD  sends the client message CMD (with DATA as a string, if
                 given) and prints the data of the answer as JSON.

Input parameters are KEY=VALUE (a string) or typed as KEY:TYPE=VALUE with
TYPE one of string, int, int64, bool (true/false/1/0), double.

options:
  --server HOST:PORT     server address (default 127.0.0.1:8000)
  --user NAME            user name
  --password-file FILE   read the password from the first line of FILE;
                         "-" reads it from standard input. The password is
                         never taken from the command line, nor printed.
  --app NAME             application name
  --database NAME        database name
  --timeout SECONDS      connect and call time-out (default 5)
  --help                 this text

Exit status: 0 on success; 1 when the connection, the login or the call
failed (the error is printed on standard error); 2 for a usage error.
)";

// An empty text stands for --help, for which main prints the usage and exits 0.
struct TUsageError {
  std::string text;
};

struct TOptions {
  std::string host = "127.0.0.1";
  uint32_t port = 8000;
  std::string user;
  std::optional<std::string> passwordFile;
  std::string app;
  std::string database;
  // In seconds, as given to --timeout.
  int32_t timeout = 5;
  std::string mode;  // "bo" or "clientmsg"
  std::string name;  // business object or command
  std::vector<std::string> args;
};

// errno is reset because strtoll sets it only on failure. The text must be non-empty and wholly
// consumed, so "80x" fails, and a value outside [low, high] fails with the same message. strtoll
// skips leading white space, so " 80" passes.
int64_t ParseInteger(const std::string& text, int64_t low, int64_t high, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < low || v > high)
    throw TUsageError{"invalid " + what + ": '" + text + "'"};
  return v;
}

TOptions ParseArguments(int argc, char** argv) {
  TOptions o;
  int i = 1;
  // Advances i past the flag's value, so the loop's ++i moves on to the next flag.
  auto value = [&](const std::string& flag) -> std::string {
    if (i + 1 >= argc) throw TUsageError{flag + " needs a value"};
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") throw TUsageError{};
    // Options come only before the command: the first argument not starting with "--" ends them,
    // and any other single-dash word is then taken as the command.
    if (arg.rfind("--", 0) != 0) break;
    if (arg == "--server") {
      const std::string server = value(arg);
      // Splitting at the last colon turns a bare IPv6 form such as "::1:8000" into host "::1".
      // ":8000" is refused, and so is port 0.
      const size_t colon = server.rfind(':');
      if (colon == std::string::npos || colon == 0) throw TUsageError{"--server needs HOST:PORT"};
      o.host = server.substr(0, colon);
      o.port = static_cast<uint32_t>(ParseInteger(server.substr(colon + 1), 1, 65535, "port"));
    } else if (arg == "--user") {
      o.user = value(arg);
    } else if (arg == "--password-file") {
      o.passwordFile = value(arg);
    } else if (arg == "--app") {
      o.app = value(arg);
    } else if (arg == "--database") {
      o.database = value(arg);
    } else if (arg == "--timeout") {
      // INT32_MAX / 1000 is the largest count of seconds whose value in milliseconds still fits in
      // an int32_t.
      o.timeout = static_cast<int32_t>(ParseInteger(value(arg), 1, INT32_MAX / 1000, "time-out"));
    } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
      throw TUsageError{"the password is not taken from the command line; use --password-file FILE (or - for stdin)"};
    } else {
      throw TUsageError{"unknown option " + arg};
    }
  }
  if (i >= argc) throw TUsageError{"missing command (bo or clientmsg)"};
  o.mode = argv[i++];
  if (o.mode != "bo" && o.mode != "clientmsg") throw TUsageError{"unknown command '" + o.mode + "'"};
  if (i >= argc) throw TUsageError{o.mode == "bo" ? "bo needs the business object's NAME" : "clientmsg needs a COMMAND"};
  o.name = argv[i++];
  // Everything after NAME is kept as is, even arguments beginning with "--".
  for (; i < argc; ++i) o.args.push_back(argv[i]);
  if (o.mode == "clientmsg" && o.args.size() > 1) throw TUsageError{"clientmsg takes at most one DATA argument"};
  return o;
}

// The first line of the file (or of standard input for "-"), without its
// line end.
std::string ReadPassword(const std::string& path) {
  // For an empty file or empty input std::getline leaves line empty, so the password is then
  // empty.
  std::string line;
  if (path == "-") {
    std::getline(std::cin, line);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw plix::Exception("cannot read the password file " + path);
    std::getline(in, line);
  }
  // Binary mode keeps the '\r' of a CRLF line end, which is dropped here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Variant ParseValue(const std::string& type, const std::string& text) {
  // No type given (plain KEY=VALUE) means a string.
  if (type.empty() || type == "string") return Variant(text);
  if (type == "int") return Variant(static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX, "int")));
  if (type == "int64") return Variant(static_cast<int64_t>(ParseInteger(text, INT64_MIN, INT64_MAX, "int64")));
  if (type == "bool") {
    // Only these four spellings are accepted; "TRUE" or "yes" is a usage error.
    if (text == "true" || text == "1") return Variant(true);
    if (text == "false" || text == "0") return Variant(false);
    throw TUsageError{"invalid bool: '" + text + "'"};
  }
  if (type == "double") {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod sets ERANGE on overflow, so "1e999" is refused, and trailing characters such as
    // "1.5x" fail the end test.
    if (text.empty() || *end != '\0' || errno == ERANGE) throw TUsageError{"invalid double: '" + text + "'"};
    return Variant(v);
  }
  throw TUsageError{"unknown type '" + type + "'"};
}

void AddParameter(plix::TPlixParams& params, const std::string& arg) {
  // The split is at the first '=', so VALUE may itself contain '='. "=5" has no key and is
  // refused.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) throw TUsageError{"parameters are KEY=VALUE or KEY:TYPE=VALUE, not '" + arg + "'"};
  std::string key = arg.substr(0, eq);
  std::string type;
  // The type follows the last ':' of the key. "a:b:int=5" gives key "a:b" and type int, while
  // "n:=5" gives an empty type, which means a string.
  const size_t colon = key.rfind(':');
  if (colon != std::string::npos) {
    type = key.substr(colon + 1);
    key.resize(colon);
    if (key.empty()) throw TUsageError{"missing KEY in '" + arg + "'"};
  }
  params.Add(key, ParseValue(type, arg.substr(eq + 1)));
}

Json ToJson(const Variant& v) {
  // Arrays are walked from LowBound to HighBound inclusive and converted recursively, so nested
  // arrays become nested JSON arrays.
  if (v.IsArray()) {
    Json items = Json::array();
    for (int32_t i = v.LowBound(); i <= v.HighBound(); ++i) items.push_back(ToJson(v.Element(i)));
    return items;
  }
  switch (v.VarType()) {
    case plix::varEmpty:
    case plix::varNull:
      return nullptr;
    case plix::varBoolean:
      return v.ToBoolean();
    case plix::varSmallint:
    case plix::varInteger:
    case plix::varShortInt:
    case plix::varByte:
    case plix::varWord:
    case plix::varLongWord:
    case plix::varInt64:
      return v.ToInt64();
    case plix::varSingle:
    case plix::varDouble:
      return v.ToDouble();
    case plix::varString:
    case plix::varOleStr:
    case plix::varStrArg:
    case plix::varCurrency:  // exact decimal text
    case plix::varDate:
    case plix::varDecimal:
    case plix::varFMTBcd:
      return v.ToString();
    // Any other type is shown by its name in angle brackets, so the output never fails on an
    // unknown type.
    default:
      return "<" + Variant::TypeName(v.VarType()) + ">";
  }
}

void Print(const Json& json) {
  // Byte strings that are not UTF-8 are printed with U+FFFD in their place.
  std::cout << json.dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// The request's last error, or a plain account when the call failed without one.
std::string FailureText(const plix::TRequest& request, const std::string& fallback) {
  return request.LastError().empty() ? fallback : request.LastError();
}

int Run(const TOptions& o) {
  plix::TPlixParams input;
  // Parameters are parsed before connecting, so a bad KEY=VALUE exits 2 with no network traffic.
  if (o.mode == "bo")
    for (const std::string& arg : o.args) AddParameter(input, arg);

  plix::TClientNative engine;
  plix::TRequest request;
  // Locals are destroyed in reverse order, so this guard makes its Notification call before
  // request and engine go, on every exit path, exceptions included.
  struct TDetach {
    plix::TRequest& request;
    plix::TClientNative& engine;
    ~TDetach() { request.Notification(&engine, plix::opRemove); }
  } detach{request, engine};
  request.SetClientEngine(&engine);
  request.SetTimeOut(o.timeout);
  plix::TPlixClientConnectProp& prop = request.ConnectProp();
  prop.SetHost(o.host);
  prop.SetPort(o.port);
  prop.SetUserName(o.user);
  prop.SetAppName(o.app);
  prop.SetDatabaseName(o.database);
  // Without --password-file no password is set at all.
  if (o.passwordFile) prop.SetPassword(ReadPassword(*o.passwordFile));

  request.SetConnected(true);
  // A failed connect or login shows up here only as Connected() being false.
  if (!request.Connected()) {
    std::cerr << "plixcall: not connected to " << o.host << ":" << o.port << std::endl;
    return 1;
  }

  if (o.mode == "bo") {
    plix::TPlixParams output;
    if (!request.ExecuteBO(o.name, &input, &output)) {
      std::cerr << FailureText(request, "plixcall: the call failed (connection lost)") << std::endl;
      return 1;
    }
    Json result = Json::object();
    // Output parameters become keys in their order; a repeated name overwrites the earlier value
    // under the same key.
    for (int32_t i = 0; i < output.Count(); ++i) result[output.Items(i).Name] = ToJson(output.Items(i).Value);
    Print(result);
    return 0;
  }

  // Without DATA the message carries Null, not an empty string.
  Variant data = o.args.empty() ? Variant::Null() : Variant(o.args[0]);
  Variant result;
  // Cleared so that FailureText does not report an error left over from the login.
  request.SetLastError("");
  if (!request.SendClientMessage(o.name, data, result)) {
    std::cerr << FailureText(request, "plixcall: the server did not accept the client message") << std::endl;
    return 1;
  }
  Print(ToJson(result));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const TUsageError& e) {
    if (e.text.empty()) {
      std::cout << kUsage;
      return 0;
    }
    // Other usage errors print the reason, followed by the full usage.
    std::cerr << "plixcall: " << e.text << "\n\n" << kUsage;
    return 2;
  }
  try {
    return Run(options);
  } catch (const TUsageError& e) {
    std::cerr << "plixcall: " << e.text << std::endl;
    return 2;
  } catch (const plix::Exception& e) {
    std::cerr << e.Message() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "plixcall: " << e.what() << std::endl;
    return 1;
  }
}
