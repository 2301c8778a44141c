/*
 * Turns the argument list into one filled Options value, or throws UsageError with the reason, and
 * holds the help text. ParseOptions walks the arguments once, takes flags alone and other options
 * together with the argument after them, and hands numbers to strict parsers that refuse trailing
 * text and values out of range. Checks that involve two options wait until the walk is over, so
 * options may come in any order; a repeated option keeps its last value.
 */
#include "tools/loadgen/Options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace loadgen {

namespace {

// The whole text must be one number from low to high, both included. With the range 0.1 to 3600,
// "1e2" gives 100, while "10s" is refused because the scan stops at the s.
double ParseNumber(const std::string& name, const std::string& text, double low, double high) {
    // strtod reports overflow through errno but does not clear it on success, so a value left over
    // from an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is a negated "inside" because strtod accepts "nan", for which both
    // comparisons are false; v < low || v > high would let it through. Empty text needs its own
    // test: nothing is parsed, yet end points at the terminating zero just as after a full parse.
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || !(v >= low && v <= high))
        throw UsageError(name + ": expected a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got \"" + text + "\"");
    return v;
}

// Base 10 only: "0x10" stops at the x and is refused, as is "1.5". Callers cast the result to int,
// uint16_t or pid_t, which loses nothing only because the high bound they pass fits the target
// type; keep that true when raising a limit.
std::int64_t ParseInteger(const std::string& name, const std::string& text, std::int64_t low,
                          std::int64_t high) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || v < low || v > high)
        throw UsageError(name + ": expected an integer from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got \"" + text + "\"");
    return v;
}

// The match is exact and case-sensitive, so "Relay" is refused. A new mode needs an entry here, in
// the message below, in ModeName and in the usage text.
Mode ParseMode(const std::string& text) {
    if (text == "relay") return Mode::Relay;
    if (text == "reconnect") return Mode::Reconnect;
    if (text == "direct") return Mode::Direct;
    if (text == "idle") return Mode::Idle;
    if (text == "events") return Mode::Events;
    if (text == "attach") return Mode::Attach;
    throw UsageError("--mode: expected relay, reconnect, direct, idle, events or attach, got \"" +
                     text + "\"");
}

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run. With no default label,
// compilers can warn about an enumerator that has no case.
const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Relay:
            return "relay";
        case Mode::Reconnect:
            return "reconnect";
        case Mode::Direct:
            return "direct";
        case Mode::Idle:
            return "idle";
        case Mode::Events:
            return "events";
        case Mode::Attach:
            return "attach";
    }
    // Reached only when mode holds a value that is none of the enumerators.
    return "?";
}

// The first element is already read as an option, so the caller must leave out the program name.
// Fields that no option sets keep the defaults given in Options.
Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            // The walk goes on after --help, so a malformed option elsewhere still throws; only
            // the checks after the loop are skipped.
            o.help = true;
            continue;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a == "--closing-passage") {
            o.closingPassage = true;
            continue;
        }
        if (a == "--first-passage") {
            o.firstPassage = true;
            continue;
        }
        // From here on an option needs a value. An unknown name in last place also ends up here,
        // before it is compared with the known names, hence the double wording of the message.
        if (i + 1 >= args.size()) throw UsageError(a + ": unknown option or missing value");
        // The increment steps over the value, whatever it looks like: "--db-user --json" sets the
        // user to "--json" and leaves json off. The name in a stays bound to the earlier element.
        const std::string& v = args[++i];
        if (a == "--mode") {
            o.mode = ParseMode(v);
        } else if (a == "--port") {
            o.port = std::uint16_t(ParseInteger(a, v, 1, 65535));
        } else if (a == "--terminals") {
            o.terminals = int(ParseInteger(a, v, 1, 60000));
        } else if (a == "--first-id") {
            o.firstId = std::uint16_t(ParseInteger(a, v, 1, 65535));
        } else if (a == "--duration") {
            o.durationS = ParseNumber(a, v, 0.1, Options::kMaxSeconds);
        } else if (a == "--count") {
            o.count = ParseInteger(a, v, 0, Options::kMaxCount);
        } else if (a == "--rate-ms") {
            o.rateMs = int(ParseInteger(a, v, 0, 60000));
        } else if (a == "--timeout-ms") {
            o.timeoutMs = int(ParseInteger(a, v, 100, 600000));
        } else if (a == "--hold") {
            o.holdS = ParseNumber(a, v, 0.0, Options::kMaxSeconds);
        } else if (a == "--connect-window") {
            o.connectWindow = int(ParseInteger(a, v, 1, 10000));
        } else if (a == "--server-pid") {
            // The lower bound keeps out 0, which is the default and means that no process was
            // named.
            o.serverPid = pid_t(ParseInteger(a, v, 1, std::numeric_limits<pid_t>::max()));
        } else if (a == "--db-pid") {
            o.dbPid = pid_t(ParseInteger(a, v, 1, std::numeric_limits<pid_t>::max()));
        } else if (a == "--database") {
            o.database = v;
        } else if (a == "--db-user") {
            o.dbUser = v;
        } else if (a == "--embedded-mode") {
            const auto mode = ParseEmbeddedMode(v);
            if (!mode)
                throw UsageError("--embedded-mode: expected SuperClassic or Super, got \"" + v +
                                 "\"");
            o.embeddedMode = *mode;
        } else if (a == "--db-charset") {
            o.dbCharSet = v;
        } else if (a == "--events-wait") {
            o.eventsWaitS = ParseNumber(a, v, 1.0, 600.0);
        } else if (a == "--linger") {
            o.lingerS = ParseNumber(a, v, 0.0, 600.0);
        } else if (a == "--reconnect-ms") {
            o.reconnectMs = int(ParseInteger(a, v, 0, 60000));
        } else if (a == "--answered-file") {
            o.answeredFile = v;
        } else {
            throw UsageError(a + ": unknown option");
        }
    }
    // Returning before the cross-checks lets "--mode direct --help" succeed without a database.
    if (o.help) return o;
    // The last identifier is firstId + terminals - 1, computed in int so that it cannot wrap. With
    // 60000 terminals, --first-id 5536 ends exactly at 65535 and passes; 5537 is refused.
    if (int(o.firstId) + o.terminals - 1 > 65535)
        throw UsageError("--first-id + --terminals exceeds the 16-bit identifier range");
    const bool needsDb = o.mode == Mode::Direct || o.mode == Mode::Events || o.mode == Mode::Attach;
    if (needsDb && o.database.empty())
        throw UsageError(std::string("--mode ") + ModeName(o.mode) + " needs --database PATH");
    // An unset variable leaves dbPassword empty and is no error here.
    if (const char* pw = std::getenv("KVT_DB_PASSWORD")) o.dbPassword = pw;
    return o;
}

// The defaults and limits in this text are typed in, not taken from Options or from the ranges in
// ParseOptions, so a change there must be repeated here.
std::string UsageText() {
    // The raw literal keeps quotes and line breaks as typed. It ends at the first closing
    // parenthesis directly followed by a double quote, so the text must not contain that pair.
    return R"(Usage: kvt-loadgen --mode relay|reconnect|direct|idle|events|attach [options]

Drives the KVT server with many simulated terminals over loopback (127.0.0.1), or calls the
database directly as the baseline, and prints what it measured.

Modes:
  relay    N terminals register, then each sends a passage ("PR", "karta <n>"), waits for
           the answer and sends the next, for --duration seconds or --count passages
  reconnect
           relay, and a terminal whose link ends (the server closed it, refused its
           registration or sent "SD") connects again after --reconnect-ms and registers
           afresh, as a rebooted terminal does (through a balancer, to another server);
           reports the time from each loss to the new registration
  direct   the baseline: N threads, each with its own database attachment, make the same
           call the server makes per passage, in the same loop
  idle     N terminals register and stay idle for --hold seconds, answering echo requests;
           reports registration time, drops and the server's memory per terminal
  events   N terminals register, one planned event per terminal is inserted in one
           transaction, and the delay from commit to delivery is measured
  attach   the baseline of a connection storm: N attachments opened, --connect-window at
           a time, and held until all are open; reports attachments per second and the
           memory per attachment of this process (and of --server-pid, a database server)

Options:
  --port P             server port (default 8800)
  --terminals N        terminals or threads (default 1)
  --first-id ID        identifier of the first terminal (default 1000)
  --duration S         length of a relay or direct run (default 10, at most 3600)
  --count K            stop after K passages in total (default: no limit but --duration)
  --rate-ms MS         pause between one terminal's passages (default 0: closed loop)
  --timeout-ms MS      wait for an answer, a connection or a registration (default 10000)
  --hold S             idle time in idle mode (default 10)
  --connect-window N   connections being set up at the same time (default 64)
  --server-pid PID     report the server's memory and threads from /proc/PID/status
                       (attach mode: the database server's)
  --db-pid PID         idle mode: also report a database server's memory per terminal
  --database PATH      database file, or server/port:path (direct, events, attach)
  --db-user NAME       database user (default SYSDBA); password from KVT_DB_PASSWORD
  --db-charset CS      connection character set (default UTF8)
  --embedded-mode M    SuperClassic (default) or Super: the engine's mode for a database
                       file opened in this process (Super: no other process may open it)
  --events-wait S      events mode: how long to wait for deliveries (default 15)
  --linger S           events mode: listen this long after the last delivery (default 3)
  --closing-passage    attach mode: once all are open, make one "SD" passage on each
                       (--connect-window at a time) before detaching it, as the server does
                       when its terminals disconnect at once
  --first-passage      attach mode: make one passage on each attachment as it opens,
                       as a terminal's registration does
  --reconnect-ms MS    reconnect mode: pause before connecting again (default 500)
  --answered-file F    relay and reconnect modes: write the data of every answered passage
                       to F, one a line ("karta <n>"), to be checked against the journal
  --json               also print one line with every figure as a JSON object
  --help               this text

Exit status: 0 when the run completed (errors are counted in the report), 1 when it could
not be set up (no connection, no database), 2 for a bad command line.
)";
}

}  // namespace loadgen
