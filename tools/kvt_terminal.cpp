// kvt-terminal: plays one peripheral terminal against the server, from the command line,
// standard input or a script, and shows every frame that goes either way.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Utf8.h"
#include "tools/TerminalClient.h"

namespace {

// These values are promised to callers in the exit status table of the usage text, so the two must
// change together.
enum ExitCode : int {
    kOk = 0,
    kFailure = 1,
    kUsage = 2,
    kNoConnection = 3,
    kClosedByServer = 4,
    kTimeout = 5,
};

constexpr const char* kUsageText = R"(Usage: kvt-terminal [options] --id N

Plays one terminal: connects to the server, sends frames and shows every frame
received. The server registers the terminal under the identifier of its first
numbered frame, so the terminal announces itself with the first command it
sends (from --once, standard input or --script), or at once with --hello.

Options:
  --id N            terminal identifier, 0..65535 (required)
  --host HOST       server address (default 127.0.0.1)
  --port PORT       server port, 1..65535 (default 8800)
  --hello CMD       send "CMD [data]" right after connecting, so that the
                    terminal registers without waiting for input; its answer
                    is awaited for up to --linger
  --once CMD DATA   send one frame, wait for one answer frame (echo frames do
                    not count), print it and exit; DATA may be ""
  --script FILE     read commands from FILE instead of standard input
  --timeout MS      bound for connecting and for each wait for an answer
                    (--once, expect), default 5000
  --linger MS       at the end of the input, wait up to this long for answers
                    still due before closing, default 1000
  --hex             also print every frame's bytes in hex
  --quiet-echo      do not print echo requests (EE) and their answers (EO)
  -h, --help        print this help and exit

Input, one command per line (standard input or --script):
  CMD data...       send a frame: CMD is the first word (one or two
                    characters), the data is the rest of the line after one
                    space, UTF-8; "PR karta 123" sends PR with "karta 123"
  wait MS           pause for MS milliseconds
  expect CMD        wait up to --timeout for a received frame with command CMD
  # text            a comment; empty lines are skipped as well
Echo requests (EE) from the server are answered with EO at all times, also
while waiting for input. After a text message (M) as the last answer, the
terminal waits up to --linger for the close that follows a refused identifier.

Output: "-> [#3 id=7] PR "karta 123"" for a frame sent, "<- [#12 id=7] OK "..."" for
a frame received (message number, identifier, command, quoted data).

Exit status:
  0  success (end of input reached, or the --once answer received)
  1  any other error
  2  usage error (bad option, bad script line)
  3  could not connect (connection refused, unreachable, unknown host)
  4  the server closed the connection (a refusal text it sent is shown first)
  5  timeout waiting for an answer (--once, expect)
)";

// A mistake in what the user typed. On the command line or in a script it ends the program with
// status 2; Interactive reports it and reads on.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The limits that callers pass all fit an int, so the final cast loses nothing.
int ParseNumber(const std::string& text, const std::string& what, long min, long max) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception&) {
        // No digits and a value too large for long both end up here, and both get the range
        // message below.
        used = 0;
    }
    // stol stops at the first character it can't use: for "80x" used is 2 while the size is 3, so
    // the text is refused.
    if (used == 0 || used != text.size() || value < min || value > max)
        throw UsageError(what + " must be a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    return static_cast<int>(value);
}

// One input line, taken apart.
struct Line {
    // Tells which fields count: a frame uses cmd and data, a wait uses ms, and an expect uses cmd
    // alone.
    enum class Kind { Skip, Frame, Wait, Expect } kind = Kind::Skip;
    std::string cmd;
    std::string data;
    int ms = 0;
};

void CheckCommand(const std::string& cmd) {
    if (!utf8::IsValid(cmd)) throw UsageError("the command is not valid UTF-8");
    // Counted after conversion to UTF-16, not in bytes: "é" takes two bytes in UTF-8 but counts as
    // one.
    const std::size_t chars = utf8::ToUtf16(cmd).size();
    if (chars < 1 || chars > 2)
        throw UsageError("a command has one or two characters, not '" + cmd + "'");
}

// Without directives, "wait" and "expect" are read as (bad) commands.
Line ParseLine(std::string text, bool directives = true) {
    if (!text.empty() && text.back() == '\r') text.pop_back();  // files written on Windows
    const std::size_t start = text.find_first_not_of(" \t");
    // A blank line or a comment gives a default Line, whose kind is Skip.
    if (start == std::string::npos || text[start] == '#') return {};
    const std::size_t end = text.find_first_of(" \t", start);
    Line line;
    line.cmd = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops exactly one separator and keeps the rest as typed: "PR  x" with two spaces sends " x",
    // and "PR" alone sends empty data.
    line.data = end == std::string::npos ? std::string() : text.substr(end + 1);
    if (directives && line.cmd == "wait") {
        line.kind = Line::Kind::Wait;
        // The whole rest of the line must be the number, so a "wait" without one is refused.
        line.ms = ParseNumber(line.data, "wait", 0, std::numeric_limits<int>::max());
    } else if (directives && line.cmd == "expect") {
        line.kind = Line::Kind::Expect;
        // The wanted command was parsed as data: "expect OK" arrives as cmd "expect" and data
        // "OK".
        line.cmd = line.data;
        CheckCommand(line.cmd);
    } else {
        line.kind = Line::Kind::Frame;
        CheckCommand(line.cmd);
        if (!utf8::IsValid(line.data)) throw UsageError("the data is not valid UTF-8");
        // Refused here, so that the message can name the script line or option at fault.
        if (line.data.size() > TCommunicationProtocol::kMaxDataBytes)
            throw UsageError("the data exceeds " +
                             std::to_string(TCommunicationProtocol::kMaxDataBytes) + " bytes");
    }
    return line;
}

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8800;
    // Optional because 0 is a valid identifier and can't stand for a missing one.
    std::optional<std::uint16_t> id;
    std::optional<Line> hello;
    std::optional<Line> once;
    std::string script;
    int timeoutMs = 5000;
    int lingerMs = 1000;
    bool hex = false;
    bool quietEcho = false;
    bool help = false;
};

// Walks the arguments, so that ParseArgs can treat "--port 9000" and "--port=9000" alike. After
// each Option call, either Value or NoValue must follow, or an inline value would be left over for
// the next option.
class ArgReader {
public:
    ArgReader(int argc, char** argv) : args_(argv + 1, argv + argc) {}
    // A value still held from "--name=value" counts as input left.
    bool Done() const { return pos_ >= args_.size() && !inlineValue_; }
    // The next option name; "--name=value" keeps the value for the following Value().
    std::string Option() {
        std::string arg = args_[pos_++];
        // Splits at the first '=', so "--host=a=b" gives the value "a=b". Arguments without the
        // two dashes stay whole.
        const std::size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue_ = arg.substr(eq + 1);
            arg.resize(eq);
        }
        return arg;
    }
    std::string Value(const std::string& option) {
        // Clears the stored value as it is taken, so it can't serve a second option.
        if (inlineValue_) return *std::exchange(inlineValue_, std::nullopt);
        if (pos_ >= args_.size()) throw UsageError(option + " needs a value");
        return args_[pos_++];
    }
    void NoValue(const std::string& option) {
        // Refuses forms such as "--hex=1", whose value would otherwise be ignored.
        if (inlineValue_) throw UsageError(option + " takes no value");
    }

private:
    std::vector<std::string> args_;
    std::size_t pos_ = 0;
    std::optional<std::string> inlineValue_;
};

// Parses an option's text with the directives off: "wait 5" is then a command of four characters
// and fails the length check. Blank text or a comment gives no frame and reaches the last throw.
Line FrameLine(const std::string& text, const std::string& option) {
    try {
        Line line = ParseLine(text, false);
        if (line.kind == Line::Kind::Frame) return line;
    } catch (const UsageError& e) {
        throw UsageError(option + ": " + e.what());
    }
    throw UsageError(option + " needs a command, not '" + text + "'");
}

// An option given twice keeps its last value. Checks that involve several options wait until all
// arguments are read, so their order does not matter.
Options ParseArgs(int argc, char** argv) {
    Options o;
    ArgReader args(argc, argv);
    while (!args.Done()) {
        const std::string opt = args.Option();
        if (opt == "-h" || opt == "--help") {
            args.NoValue(opt);
            o.help = true;
        } else if (opt == "--id") {
            o.id = static_cast<std::uint16_t>(ParseNumber(args.Value(opt), "--id", 0, 65535));
        } else if (opt == "--host") {
            o.host = args.Value(opt);
            if (o.host.empty()) throw UsageError("--host must not be empty");
        } else if (opt == "--port") {
            o.port = static_cast<std::uint16_t>(ParseNumber(args.Value(opt), "--port", 1, 65535));
        } else if (opt == "--hello") {
            o.hello = FrameLine(args.Value(opt), opt);
        } else if (opt == "--once") {
            const std::string cmd = args.Value(opt);
            // Both parts are required, even when the data is empty; this message says so more
            // plainly than the one from Value.
            if (args.Done())
                throw UsageError("--once needs a command and its data (\"\" for none)");
            // ParseLine takes off the one space added here, so the data comes through unchanged:
            // "PR" and " x" are joined with two spaces and give " x" back.
            Line line = FrameLine(cmd + " " + args.Value(opt), opt);
            // Catches a command with a blank in it: "P R" would be read as command "P", with "R"
            // moved into the data.
            if (line.cmd != cmd) throw UsageError("--once: bad command '" + cmd + "'");
            o.once = std::move(line);
        } else if (opt == "--script") {
            o.script = args.Value(opt);
        } else if (opt == "--timeout") {
            o.timeoutMs = ParseNumber(args.Value(opt), "--timeout", 1, 3600000);
        } else if (opt == "--linger") {
            o.lingerMs = ParseNumber(args.Value(opt), "--linger", 0, 3600000);
        } else if (opt == "--hex") {
            args.NoValue(opt);
            o.hex = true;
        } else if (opt == "--quiet-echo") {
            args.NoValue(opt);
            o.quietEcho = true;
        } else {
            throw UsageError("unknown argument '" + opt + "'");
        }
    }
    // Help comes before the required options, so that --help works without --id.
    if (o.help) return o;
    if (!o.id) throw UsageError("--id is required");
    if (o.once && !o.script.empty()) throw UsageError("--once and --script exclude each other");
    return o;
}

// Reads a whole script up front, so that a bad line stops the run before it connects.
std::vector<Line> LoadScript(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read script '" + path + "'");
    std::vector<Line> lines;
    std::string text;
    // Counts blank lines and comments too, so that the number in a message is the one an editor
    // shows.
    for (int number = 1; std::getline(in, text); ++number) {
        try {
            Line line = ParseLine(text);
            if (line.kind != Line::Kind::Skip) lines.push_back(std::move(line));
        } catch (const UsageError& e) {
            throw UsageError(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return lines;
}

// Standard input, line by line, without ever blocking so long that a closed link goes
// unnoticed.
class StdinLines {
public:
    // The next line, or nothing at the end of input or once the link is gone.
    std::optional<std::string> Next(const terminal::TerminalClient& client) {
        for (;;) {
            // One read may bring several lines; they are handed out one per call before more input
            // is read.
            const std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            if (eof_) {
                if (pending_.empty()) return std::nullopt;
                // A last line without a newline is still handed out, once; the buffer is then
                // empty and the next call returns nothing.
                return std::exchange(pending_, std::string());
            }
            // Comes after the buffered lines, so a closed link cuts off only the wait for more
            // input.
            if (client.ClosedByPeer()) return std::nullopt;
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // Wakes at least every 100 ms to look at the link again, even while nobody types.
            const int r = ::poll(&p, 1, 100);
            // An interrupted poll is tried again; any other failure is taken as the end of the
            // input.
            if (r < 0 && errno != EINTR) eof_ = true;
            if (r <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // A read of 0 bytes is the end of input. EINTR and EAGAIN change nothing, and the loop
            // polls again.
            if (n > 0)
                pending_.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                eof_ = true;
        }
    }

private:
    std::string pending_;
    bool eof_ = false;
};

// The client's frame handler. It runs on the reader thread for received frames and on the sending
// thread for our own; the client's lock keeps the calls apart.
class Printer {
public:
    Printer(bool hex, bool quietEcho) : hex_(hex), quietEcho_(quietEcho) {}
    // The client calls this one frame at a time.
    void operator()(terminal::Direction dir, const TCommunicationProtocolData& d) const {
        // Hides echo requests and answers from the output only; the engine still answers them.
        if (quietEcho_ && terminal::IsEcho(d)) return;
        std::string text = terminal::FormatFrame(dir, d) + "\n";
        if (hex_) text += "   " + terminal::FormatHex(d) + "\n";
        // The frame line and its hex go out in one write, and the flush shows them at once even
        // when the output is a pipe.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

private:
    bool hex_;
    bool quietEcho_;
};

// One run of the program over a connected client.
class Session {
public:
    // Keeps references only, so the options and the client must outlive the session.
    Session(const Options& o, terminal::TerminalClient& client) : o_(o), client_(client) {}

    // Registers at once; its answer is awaited, so that it is not taken for a later one's.
    void Hello(const Line& line) {
        Run(line);
        // The result is not used: a missing answer does not stop the run, it only uses up the
        // linger time.
        client_.WaitAnswered(o_.lingerMs);
        AwaitRefusalClose();
    }

    void Once() {
        // Must come before the send; afterwards it could throw away a quick answer.
        client_.DropReceived();  // what came before our frame is not its answer
        client_.Send(o_.once->cmd, o_.once->data);
        // The returned frame is not needed, because the Printer showed it on arrival. Any frame
        // that is not an echo counts as the answer.
        client_.WaitFor([](const auto& d) { return !terminal::IsEcho(d); }, o_.timeoutMs);
        AwaitRefusalClose();
    }

    void Script(const std::vector<Line>& lines) {
        // The first failed step leaves the loop by exception, and the lines after it are not run.
        for (const Line& line : lines) Run(line);
        Linger();
    }

    void Interactive() {
        StdinLines input;
        int number = 0;
        while (auto text = input.Next(client_)) {
            ++number;
            try {
                // Only a usage error is caught here; a closed link or an expect that timed out
                // ends the session with its own exit status.
                Run(ParseLine(*text));
            } catch (const UsageError& e) {
                // A typing slip must not end the session.
                std::fprintf(stderr, "kvt-terminal: line %d: %s\n", number, e.what());
            }
        }
        Linger();
    }

    // Carries out one line for Hello, Script and Interactive alike. The link is checked on both
    // sides: before, for a close that came between the lines, and after, so that a close during
    // this line is reported now and not at the next one.
    void Run(const Line& line) {
        ThrowIfClosed();
        switch (line.kind) {
            case Line::Kind::Skip:
                break;
            case Line::Kind::Frame:
                client_.Send(line.cmd, line.data);
                break;
            case Line::Kind::Wait:
                // A pause that ends early if the server closes the link; the check below then ends
                // the session.
                client_.WaitClosedByPeer(line.ms);
                break;
            case Line::Kind::Expect:
                // Frames ahead of the match are used up: if A arrived before B, an "expect A"
                // after "expect B" no longer finds it.
                client_.WaitFor([&](const auto& d) { return d.cmd == line.cmd; }, o_.timeoutMs);
                break;
        }
        ThrowIfClosed();
    }

private:
    void Linger() {
        // Answers still missing when the time is up do not make the run fail.
        client_.WaitAnswered(o_.lingerMs);
        AwaitRefusalClose();
    }
    // The server refuses an identifier with a text message and then closes the link; give
    // the close a moment after such a message, so that a refusal does not pass for success.
    void AwaitRefusalClose() {
        // Echo frames never become the last received one, so an echo after the refusal text does
        // not hide it.
        if (auto last = client_.LastReceived(); last && last->cmd == "M")
            client_.WaitClosedByPeer(o_.lingerMs);
        ThrowIfClosed();
    }
    void ThrowIfClosed() const {
        // Turns a close by the server into the exception that Run reports with status 4.
        if (client_.ClosedByPeer()) throw terminal::LinkClosedError(client_.CloseReason());
    }

    const Options& o_;
    terminal::TerminalClient& client_;
};

// Messages go to stderr, so that stdout carries nothing but frames.
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "kvt-terminal: %s\n", message.c_str());
    return code;
}

// Returns the status for success and for a link closed by the server; usage, connect and timeout
// errors pass through to main.
int Run(const Options& o) {
    const std::vector<Line> script = o.script.empty() ? std::vector<Line>{} : LoadScript(o.script);
    // Only the engine's failed checks (numbering, identifier, end byte) are worth a line;
    // the rest repeats what the frame lines already show.
    auto warn = [](const std::string& text, TColor color) {
        if (color == clr::Red) std::fprintf(stderr, "kvt-terminal: warning: %s\n", text.c_str());
    };
    // Declared outside the try block, so that the handler below can still ask it for the last
    // frame. Its destructor ends the link when another exception leaves this function.
    terminal::TerminalClient client(*o.id, Printer(o.hex, o.quietEcho), warn);
    try {
        client.Connect(o.host, o.port, o.timeoutMs);
        Session session(o, client);
        if (o.hello) session.Hello(*o.hello);
        if (o.once)
            session.Once();
        else if (!o.script.empty())
            session.Script(script);
        else
            session.Interactive();
    } catch (const terminal::LinkClosedError& e) {
        // A failed send can beat the reader to the end of the stream; let it finish, so
        // that the text it still has to show is there.
        client.WaitClosedByPeer(o.lingerMs);
        // With a last message of "M" and the text "in use", the line ends in "connection: in use";
        // otherwise the reason for the close follows in parentheses.
        std::string message = "the server closed the connection";
        // A refusal comes as a text message just before the close; it says why.
        if (auto last = client.LastReceived(); last && last->cmd == "M")
            message += ": " + last->MsgData;
        else
            message += std::string(" (") + e.what() + ")";
        return Fail(kClosedByServer, message);
    }
    // Joins the reader, so no frame is printed after this point.
    client.Close();
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseArgs(argc, argv);
    } catch (const UsageError& e) {
        // Only mistakes on the command line get the hint at --help; a bad script line shows up
        // later, through the handler around Run.
        std::fprintf(stderr, "kvt-terminal: %s\nTry 'kvt-terminal --help'.\n", e.what());
        return kUsage;
    }
    if (options.help) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    try {
        // The handlers below go from the specific types to std::exception, which would otherwise
        // catch them all and give status 1.
        return Run(options);
    } catch (const UsageError& e) {
        return Fail(kUsage, e.what());
    } catch (const terminal::ConnectError& e) {
        return Fail(kNoConnection, e.what());
    } catch (const terminal::AnswerTimeoutError& e) {
        return Fail(kTimeout, e.what());
    } catch (const std::exception& e) {
        return Fail(kFailure, e.what());
    }
}
