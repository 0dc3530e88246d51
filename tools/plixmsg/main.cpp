// plixmsg: an inspector for the wire format. Decodes a message (or packets)
// into JSON and encodes that JSON back into the same bytes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/plixmsg/message_json.h"
#include "tools/plixmsg/tool_error.h"

namespace {

using plix::plixmsg::Json;
using plix::plixmsg::ToolError;

// The round-trip promise at the end is what the decoder's extra keys ("raw", "deflated", reserved
// and trailing fields) exist to keep.
const char kHelp[] = R"(usage: plixmsg decode [--packet | --all] [FILE | -]
       plixmsg encode [--packet] [--compress] [FILE | -]

decode  reads one message stream form (kind word 0, signature, flags, body
        length, body) and prints it as JSON: the header flags and the entries
        in order, each with its name, id, kind and value. A compressed body is
        inflated. Variant values carry their type name; Data entries are hex;
        texts are text when they are valid UTF-8 and hex ("...Hex") otherwise.
        --packet  the input is one packet: a 4-byte length (payload + 4), then
                  the payload
        --all     the input is a captured byte flow: every packet in it, as a
                  JSON array (pings, pongs and custom streams included)
encode  reads such JSON and writes the bytes to standard output. An array
        writes every packet of a byte flow.
        --packet    write a length-prefixed packet
        --compress  compress the message body (zlib level 1)

encode(decode(x)) reproduces every valid input x byte for byte: the JSON keeps
ids, kinds, flags, non-zero reserved bytes and the exact value types; an entry
that its fields cannot reproduce also keeps its wire form in "raw".
FILE "-" or no FILE reads standard input. Errors: one line on standard error
and exit status 1.
)";

// Binary mode keeps CR and NUL bytes of packet captures unchanged. "-" reads all of standard
// input.
std::string ReadAll(const std::string& path) {
  if (path == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    return s.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) throw ToolError("missing command (see plixmsg --help)");
  // --help or -h anywhere wins over every other argument, even an unknown command, and exits with
  // status 0.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  const std::string& command = args[0];
  bool packet = false, all = false, compress = false;
  std::string path = "-";
  bool have_path = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--packet") {
      packet = true;
    } else if (a == "--all" && command == "decode") {
      all = true;
    } else if (a == "--compress" && command == "encode") {
      compress = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw ToolError("unknown option " + a);
    } else if (have_path) {
      throw ToolError("more than one input file");
    } else {
      path = a;
      have_path = true;
    }
  }
  // The input is read before the command name is checked, so an unknown command reports its error
  // only after its input has been read.
  std::string input = ReadAll(path);
  if (command == "decode") {
    // --all takes precedence when both --all and --packet are given.
    Json out = all ? plix::plixmsg::DecodePackets(input, false)
               : packet ? plix::plixmsg::DecodePackets(input, true)
                        : plix::plixmsg::DecodeMessage(input);
    std::cout << out.dump(2) << '\n';
    return 0;
  }
  if (command == "encode") {
    Json in;
    try {
      in = Json::parse(input);
    } catch (const Json::exception& e) {
      throw ToolError(std::string("bad JSON: ") + e.what());
    }
    std::string bytes;
    // A top-level array is always written as packets, with or without --packet, mirroring the
    // array that decode --all prints.
    if (in.is_array()) {
      for (const Json& p : in) bytes += plix::plixmsg::EncodePacket(p, compress);
    } else {
      bytes = packet ? plix::plixmsg::EncodePacket(in, compress) : plix::plixmsg::EncodeMessage(in, compress);
    }
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    // The status is 1 when standard output did not accept all the bytes.
    return std::cout ? 0 : 1;
  }
  throw ToolError("unknown command " + command + " (see plixmsg --help)");
}

}  // namespace

// Any std::exception, including JSON library errors, ends as a single stderr line. Embedded
// newlines become spaces to keep it one line.
int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::string text = e.what();
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "plixmsg: %s\n", text.c_str());
    return 1;
  }
}
