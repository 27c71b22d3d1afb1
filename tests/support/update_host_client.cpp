/*
 * Drives the local update host for the tests through its control port. Each UpdateHost method
 * builds a small JSON body, and Call sends it as one HTTP/1.0 request through Exchange, checks the
 * status line, and returns the body or throws with the host's "error" text. The constructor and
 * destructor both post /reset, so every UpdateHost brackets a test with a reset. Log answers are
 * read by a small JSON reader into Request records; Requests, UserAgents and HandshakeFailures all
 * read /log. Paths handed to the host pass through HostPath, so a host running under Wine gets the
 * Unix name.
 */
#include "update_host_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rudu_build_config.h"
#include "test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace test {

namespace {

// The host's control port is the one after the build's update port.
constexpr uint16_t kControlPort = build_config::kUpdatePort + 1;

// The message thrown whenever the control port can't be reached; it names the data port from the
// build config and the control port one above it, as the start command takes them.
std::string HowToStart() {
  const std::string port = std::to_string(build_config::kUpdatePort);
  return "The local update host is not running (no answer on 127.0.0.1:" + std::to_string(kControlPort) +
         "). Run the suite through CTest or the Windows test kit's run-tests.cmd, which start it, or start it by hand: "
         "python3 tests/support/update_host.py start --state build/update-host --pki build/test-pki --port " +
         port + " --control-port " + std::to_string(kControlPort);
}

#ifdef _WIN32
using Socket = SOCKET;
// The failure value socket() returns on Windows, compared in Exchange.
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
struct WinsockStart {
  // Constructed once through a function-local static in Exchange, so Winsock is started before the
  // first socket call; WSAStartup's result is not checked, and a failure then shows as socket()
  // failing.
  WinsockStart() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Socket = int;
// The failure value socket() returns on POSIX.
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
#endif

// One HTTP/1.0 exchange with the control port; the host closes after answering.
bool Exchange(const std::string& request, std::string& response) {
#ifdef _WIN32
  static WinsockStart winsock;
#endif
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kControlPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  // A 10 second receive timeout (milliseconds on Windows, a timeval on POSIX) makes a host that
  // accepts but never answers show up as a failing recv instead of a hung test.
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
#else
  timeval timeout{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(s);
    return false;
  }
  // send may take fewer bytes than offered, so it loops until the whole request is out; an error
  // or a zero return closes the socket and reports failure.
  for (size_t sent = 0; sent < request.size();) {
    const int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) {
      CloseSocket(s);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  response.clear();
  char buffer[4096];
  // Reads until the host closes the connection (recv returns 0), which marks the end of an
  // HTTP/1.0 answer; an error or timeout returns false and drops what was read.
  for (;;) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n < 0) {
      CloseSocket(s);
      return false;
    }
    if (n == 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  CloseSocket(s);
  return true;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Just enough JSON for the host's answers: objects, arrays, strings with
// escapes, numbers, true, false, null.
struct Json {
  // kind tells which field holds the value: number for Number and Bool (1 true, 0 false), text for
  // String, items for Array, members for Object; Null uses none.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Linear search in member order, so with duplicate names the first wins; null when the name is
  // absent or the value is not an object.
  const Json* Member(const std::string& name) const {
    for (const auto& m : members)
      if (m.first == name) return &m.second;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  // Parses one value and then allows only whitespace, so trailing text throws.
  Json Document() {
    Json value = Value();
    Space();
    if (at_ != text_.size()) Fail();
    return value;
  }

 private:
  // The whole answer goes into the exception so a failing test shows what the host sent.
  [[noreturn]] void Fail() { throw std::runtime_error("the update host's answer is not JSON: " + text_); }
  void Space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail();
  }
  // Matches literally at the current position without skipping whitespace; Value calls Space
  // before trying words.
  bool Word(const char* word) {
    const size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  // Encodes one code point as UTF-8 in one to four bytes; U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
  // 0x80|(0xE9&0x3F) = 0xA9.
  void Utf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Takes exactly four hex digits; strtoul must consume all four or the answer is refused.
  uint32_t Hex4() {
    if (at_ + 4 > text_.size()) Fail();
    const std::string digits = text_.substr(at_, 4);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 4) Fail();
    at_ += 4;
    return static_cast<uint32_t>(value);
  }
  std::string StringBody() {
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) Fail();
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) Fail();
      const char e = text_[at_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t c1 = Hex4();
          if (c1 >= 0xD800 && c1 < 0xDC00 && Word("\\u")) {
            const uint32_t c2 = Hex4();
            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          }
          Utf8(c1, out);
          break;
        }
        default: out += e;
      }
    }
  }
  // Chooses the form by the first non-space character; Take skips whitespace before each
  // punctuation mark.
  Json Value() {
    Json v;
    Space();
    if (at_ >= text_.size()) Fail();
    if (Take('{')) {
      v.kind = Json::Object;
      if (Take('}')) return v;
      do {
        Expect('"');
        std::string name = StringBody();
        Expect(':');
        v.members.emplace_back(name, Value());
      } while (Take(','));
      Expect('}');
    } else if (Take('[')) {
      v.kind = Json::Array;
      if (Take(']')) return v;
      do v.items.push_back(Value());
      while (Take(','));
      Expect(']');
    } else if (Take('"')) {
      v.kind = Json::String;
      v.text = StringBody();
    } else if (Word("null")) {
    } else if (Word("true")) {
      v.kind = Json::Bool;
      v.number = 1;
    } else if (Word("false")) {
      v.kind = Json::Bool;
    } else {
      // Anything not starting another form is read by strtod from the current position; it stops
      // at the first unusable character, and consuming nothing fails.
      const char* start = text_.c_str() + at_;
      char* end = nullptr;
      v.kind = Json::Number;
      v.number = std::strtod(start, &end);
      if (end == start) Fail();
      at_ += static_cast<size_t>(end - start);
    }
    return v;
  }

  // A reference to the caller's text, so the reader must not outlive that string; callers here
  // build and use it within one expression.
  const std::string& text_;
  size_t at_ = 0;
};

// Missing members and non-string values both read as the empty string.
std::string Text(const Json* value) { return value && value->kind == Json::String ? value->text : std::string(); }

// The host's name for each fault kind; a value outside the switch gives "".
const char* FaultName(UpdateHost::Fault fault) {
  switch (fault) {
    case UpdateHost::Fault::Reset: return "reset";
    case UpdateHost::Fault::Status500: return "status500";
    case UpdateHost::Fault::Status404: return "status404";
    case UpdateHost::Fault::Redirect: return "redirect";
    case UpdateHost::Fault::WrongBytes: return "wrong_bytes";
    case UpdateHost::Fault::ShortBody: return "short";
    case UpdateHost::Fault::ShortDeclared: return "short_declared";
    case UpdateHost::Fault::LongBody: return "long";
    case UpdateHost::Fault::Stall: return "stall";
    case UpdateHost::Fault::Slow: return "slow";
    case UpdateHost::Fault::Gzip: return "gzip";
    case UpdateHost::Fault::Trickle: return "trickle";
    case UpdateHost::Fault::IgnoreRange: return "ignore_range";
    case UpdateHost::Fault::RangeOffset: return "range_offset";
    case UpdateHost::Fault::RangeTotal: return "range_total";
  }
  return "";
}

// The host's spelling of a path. Under Wine the host is a Linux process
// (there is no Windows Python there) and wants the Unix name; on Windows it
// runs on Windows Python and takes the path as it is.
std::string HostPath(const std::u16string& path) {
#ifdef _WIN32
  using UnixName = char*(__cdecl*)(const wchar_t*);
  // wine_get_unix_file_name exists in kernel32 only under Wine, so its absence means native
  // Windows and the path is sent as it stands; the returned name is released with HeapFree on the
  // process heap.
  auto to_unix = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return Narrow(path);
  char* name = to_unix(reinterpret_cast<const wchar_t*>(path.c_str()));
  if (!name) throw std::runtime_error("no Unix name for " + Narrow(path));
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
#else
  return Narrow(External(path));
#endif
}

}  // namespace

// A missing host makes the constructor throw HowToStart's message, so the test stops before doing
// anything.
UpdateHost::UpdateHost() { Reset(); }

// A destructor must not throw, so a failing reset is only printed to stderr.
UpdateHost::~UpdateHost() {
  try {
    Reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "UpdateHost: %s\n", e.what());
  }
}

// Only POST carries Content-Type and Content-Length. The status is read after the first space:
// "HTTP/1.0 200 OK" gives atoi("200 OK") = 200. A non-200 body is parsed as JSON for its "error"
// member, and a body that is not JSON throws the reader's error instead.
std::string UpdateHost::Call(const std::string& method, const std::string& path, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (method == "POST")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string response;
  if (!Exchange(request, response)) throw std::runtime_error(HowToStart());
  const size_t head_end = response.find("\r\n\r\n");
  const size_t space = response.find(' ');
  if (head_end == std::string::npos || space == std::string::npos || response.compare(0, 5, "HTTP/") != 0)
    throw std::runtime_error("the update host's control port gave no HTTP answer to " + path + ": " + response);
  const int status = std::atoi(response.c_str() + space + 1);
  std::string answer = response.substr(head_end + 4);
  if (status != 200) {
    const Json error = JsonReader(answer).Document();
    throw std::runtime_error("the update host refused " + method + " " + path + " " + body + ": " +
                             Text(error.Member("error")));
  }
  return answer;
}

void UpdateHost::Reset() { Call("POST", "/reset", "{}"); }

// The tree's path goes through HostPath so the host can open it from its own side.
void UpdateHost::Serve(const std::u16string& tree) { Call("POST", "/root", "{\"root\":" + JsonQuote(HostPath(tree)) + "}"); }

// count and ms are always sent, and target is sent even when empty.
void UpdateHost::SetFault(const std::string& path, Fault fault, int count, int parameter_ms,
                          const std::string& redirect_target) {
  Call("POST", "/fault",
       "{\"path\":" + JsonQuote(path) + ",\"kind\":\"" + FaultName(fault) + "\",\"count\":" + std::to_string(count) +
           ",\"ms\":" + std::to_string(parameter_ms) + ",\"target\":" + JsonQuote(redirect_target) + "}");
}

// Sends the rate as "rate" with kind "trickle", leaving ms and target out.
void UpdateHost::SetTrickle(const std::string& path, int bytes_per_second, int count) {
  Call("POST", "/fault",
       "{\"path\":" + JsonQuote(path) + ",\"kind\":\"trickle\",\"count\":" + std::to_string(count) +
           ",\"rate\":" + std::to_string(bytes_per_second) + "}");
}

// Kind "none" clears the path's fault.
void UpdateHost::ClearFault(const std::string& path) {
  Call("POST", "/fault", "{\"path\":" + JsonQuote(path) + ",\"kind\":\"none\"}");
}

// Headers travel as an array of [name, value] pairs joined by commas; an empty list sends [].
void UpdateHost::AddHeaders(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string list;
  for (const auto& h : headers)
    list += std::string(list.empty() ? "" : ",") + "[" + JsonQuote(h.first) + "," + JsonQuote(h.second) + "]";
  Call("POST", "/headers", "{\"path\":" + JsonQuote(path) + ",\"headers\":[" + list + "]}");
}

void UpdateHost::UseCertificate(const std::string& which) {
  Call("POST", "/certificate", "{\"name\":" + JsonQuote(which) + "}");
}

// Fields a request lacks, or that are not strings, become ""; status becomes 0 when missing or not
// a number, and a number is truncated to int.
std::vector<UpdateHost::Request> UpdateHost::Log() {
  const std::string answer = Call("GET", "/log", "");
  const Json log = JsonReader(answer).Document();
  const Json* requests = log.Member("requests");
  if (!requests || requests->kind != Json::Array) throw std::runtime_error("the update host's log has no requests");
  std::vector<Request> out;
  for (const Json& item : requests->items) {
    Request r;
    r.method = Text(item.Member("method"));
    r.path = Text(item.Member("path"));
    r.user_agent = Text(item.Member("user_agent"));
    r.fault = Text(item.Member("fault"));
    r.range = Text(item.Member("range"));
    const Json* status = item.Member("status");
    r.status = status && status->kind == Json::Number ? static_cast<int>(status->number) : 0;
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> UpdateHost::Requests() {
  std::vector<std::string> out;
  for (const Request& r : Log()) out.push_back(r.path);
  return out;
}

std::vector<std::string> UpdateHost::UserAgents() {
  std::vector<std::string> out;
  for (const Request& r : Log()) out.push_back(r.user_agent);
  return out;
}

// Reads /log for the handshake_failures counter alone, 0 when the host gives none.
int UpdateHost::HandshakeFailures() {
  const Json log = JsonReader(Call("GET", "/log", "")).Document();
  const Json* failures = log.Member("handshake_failures");
  return failures && failures->kind == Json::Number ? static_cast<int>(failures->number) : 0;
}

// The origin and path are joined with no separator added, so path carries its own leading slash.
std::u16string UpdateHost::Url(const std::string& path) { return RUDU_UPDATE_ORIGIN + Widen(path); }

}  // namespace test
